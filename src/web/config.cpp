#include "web/config.h"

#include "base/panic.h"
#include "base/text.h"
#include "base/utf8.h"
#include "web/http_server.h"
#include "web/server.h"

namespace orvidel::web {

namespace {

// The display mask of a value of a secret setting; empty for an empty value.
std::string maskOf(const config::Var& var, const config::Value& value) {
  if (!var.obfuscateFunc || value.none()) return "";
  return (*var.obfuscateFunc)(value).String();
}

}  // namespace

std::string LockedReason(const std::string& key, const config::Var& var) {
  if (var.Priority > config::kPriorityConfigFile && var.CurrentSource != config::Source::Runtime) {
    return "This value is set by " + config::ToString(var.CurrentSource) + " and cannot be changed";
  }
  if (key == "ConfigFile" || key == "ConfigDir")
    return "This value can only be set by Command Line or Environment";
  return "";
}

ConfigForm NewConfigForm() {
  ConfigForm form;
  form.vars_ = config::GetConfig();
  for (const auto& [key, var] : form.vars_) {
    if (!var.Editable) continue;
    ConfigFormField f;
    f.Name = key;
    f.Type = var.Type;
    f.Description = var.Description;
    f.Secret = var.obfuscateFunc != nullptr;
    if (var.CurrentSource == config::Source::Default) {
      // The input stays empty and the hint names what is in force.
      f.Default = var.CurrentValue;
    } else {
      f.Default = var.DefaultValue;
      f.Value = var.CurrentValue;
    }
    f.DisabledReason = LockedReason(key, var);
    f.Disabled = !f.DisabledReason.empty();
    form.Fields.emplace(key, std::move(f));
  }
  return form;
}

namespace {

// What the settings' own checks refuse, and what could not work once saved: the agent reads the file again
// at its next start, where a value it cannot use would take it down (a console it cannot listen for) or
// cut it off (a server address that start-up drops).
base::Error checkValue(const std::string& key, const config::Value& value) {
  if (base::Error err = config::CheckSetting(key, value)) return err;
  if (key == "ListenHost" && value.is_text()) {
    // The port does not matter here, only whether the host can be listened on at all.
    if (base::Error err = CheckListenAddress(value.text() + ":" + std::to_string(config::ListenPort()))) {
      return base::Error("please provide a host to listen on (an IPv6 address in square brackets): " +
                         err.message());
    }
  }
  return {};
}

base::Result<config::Value> parseText(const ConfigFormField& field, const std::string& text) {
  if (field.Type == "int64") {
    const base::ParsedInt n = base::ParseDecimal(text);
    if (!n.ok()) return base::Error("please provide a valid number");
    return config::Value::Int(n.value);
  }
  if (field.Type == "string") {
    // The text goes into the configuration file, which must stay readable.
    if (!base::ValidUTF8(text)) return base::Error("please provide valid UTF-8 text");
    std::string trimmed = std::string(base::TrimSpace(text));
    if (trimmed.empty()) return config::Value();
    // No setting needs more, and every page shows some of them (the computer name in every header).
    if (trimmed.size() > kMaxSettingBytes) {
      return base::Error("please provide at most " + std::to_string(kMaxSettingBytes) + " bytes");
    }
    return config::Value::Text(std::move(trimmed));
  }
  if (field.Type == "bool") {
    auto b = base::ParseBool(text);
    if (!b) return base::Error("please provide a valid boolean value (1, t, true or 0, f, false");
    return config::Value::Bool(*b);
  }
  base::Abort("Unknown field Type for " + field.Name + ": " + field.Type);
}

}  // namespace

base::Result<config::Value> ParseField(const ConfigFormField& field, const std::string& text) {
  if (text.empty()) return config::Value();
  base::Result<config::Value> v = parseText(field, text);
  if (!v.ok() || v->none()) return v;
  if (base::Error err = checkValue(field.Name, *v)) return err;
  return v;
}

void ConfigForm::Parse(Request& r) {
  const auto& values = r.PostForm();
  if (!values.ok()) base::Abort("Error parsing form: " + values.error().message());
  for (auto& [name, field] : Fields) {
    // A locked field is not the form's to send (the browser leaves disabled inputs out); it keeps the value
    // in force, so a form that comes back shows it, and anything sent for it is ignored.
    if (field.Disabled) continue;
    std::string text;
    auto sent = values->find(name);
    if (sent != values->end() && !sent->second.empty()) text = sent->second.front();
    if (field.Secret) {
      // The form carries only the mask; sent back untouched it stands for the secret itself.
      const config::Var& var = vars_.at(name);
      if (text == maskOf(var, var.CurrentValue)) text = var.CurrentValue.String();
    }
    auto parsed = ParseField(field, text);
    if (parsed.ok()) {
      field.Value = *parsed;
    } else {
      field.Value = config::Value::Text(text);
      field.Errors.push_back(parsed.error().message());
    }
  }
}

bool ConfigForm::IsValid() const {
  if (!Errors.empty()) return false;
  for (const auto& [name, field] : Fields) {
    if (!field.Errors.empty()) return false;
  }
  return true;
}

void ConfigForm::MutateConfig() const {
  const auto now = config::GetConfig();
  for (const auto& [key, field] : Fields) {
    const config::Var& var = now.at(key);
    if (field.Value == var.CurrentValue) continue;
    if (!LockedReason(key, var).empty()) continue;
    if (field.Value.none()) {
      config::ResetToDefaultValue(key);
    } else if (field.Value == var.InitialValue) {
      config::ResetToInitialValue(key);
    } else if (base::Error err =
                   config::Set(key, field.Value, config::Source::Runtime, config::kPriorityRuntime)) {
      base::Abort("Error setting config value: " + err.message());
    }
  }
}

View configView(const std::map<std::string, config::Var>& vars, bool hasChanges) {
  std::vector<View> rows;
  for (const auto& [key, var] : vars) {
    if (!var.Visible) continue;
    View row;
    row.Set("Key", key);
    row.Flag("Changed", var.IsChanged());
    row.Set("Value", base::ToValidUTF8(var.ObfuscatedValue()));
    row.Set("Source", config::ToString(var.CurrentSource));
    rows.push_back(row);
  }
  View v;
  v.Flag("HasChanges", hasChanges);
  v.Set("Rows", rows);
  return v;
}

View configFormView(const ConfigForm& form, const std::map<std::string, config::Var>& current) {
  std::vector<View> fields;
  for (const auto& [name, f] : form.Fields) {
    View fv;
    fv.Set("Name", name);
    fv.Set("InputType", f.Type == "int64" ? "number" : "text");
    // A secret shows only masks: of the value in force, whatever was sent, and of its default.
    auto now = current.find(name);
    const config::Var* secret = f.Secret && now != current.end() ? &now->second : nullptr;
    std::string shown;
    if (f.Secret) {
      if (secret) shown = maskOf(*secret, secret->CurrentValue);
    } else if (!f.Value.none()) {
      shown = base::ToValidUTF8(f.Value.String());
    }
    fv.Set("Value", shown);
    fv.Set("InvalidClass", f.Errors.empty() ? "" : " is-invalid");
    fv.Set("Errors", TextItems(f.Errors));
    bool showDefault = f.Errors.empty() && !f.Default.none() && !f.Default.IsZero();
    fv.Flag("ShowDefault", showDefault);
    std::string def;
    if (showDefault) def = f.Secret ? (secret ? maskOf(*secret, f.Default) : "") : f.Default.String();
    fv.Set("Default", base::ToValidUTF8(def));
    fv.Flag("Disabled", f.Disabled);
    fv.Set("DisabledReason", f.DisabledReason);
    fv.Set("Description", f.Description);
    fields.push_back(fv);
  }
  View v;
  v.Set("Errors", TextItems(form.Errors));
  v.Set("Fields", fields);
  return v;
}

Handler Server::viewConfig() const {
  Page page(ctx_->pages, "config");
  return [page](ResponseWriter& w, Request& r) {
    bool changes = config::HasChanges();
    page.Render(w, r, configView(config::GetConfig(), changes));
  };
}

Handler Server::editConfig() const {
  Page page(ctx_->pages, "config_form");
  return [ctx = ctx_, page](ResponseWriter& w, Request& r) {
    ConfigForm form = NewConfigForm();
    if (r.method == "POST") {
      form.Parse(r);
      if (form.IsValid()) {
        form.MutateConfig();
        base::Result<std::string> saved = config::SaveConfig();
        if (saved.ok()) {
          ctx->logger.Print("[web] Saved config to " + *saved);
          Redirect(w, r, "/config", 302);
          return;
        }
        // The registry keeps the changes; only the file lacks them.
        form.Errors.push_back(saved.error().message());
      }
    }
    page.Render(w, r, configFormView(form, config::GetConfig()));
  };
}

}  // namespace orvidel::web
