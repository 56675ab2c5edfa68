#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "web/http.h"
#include "web/render.h"

// The configuration pages: "/config" lists every visible setting with its displayed value and its source,
// "/config/edit" offers the editable ones in a form and writes what was sent into the settings registry as
// run-time values, then saves the configuration file.
//
// A form lives for one request, on the request's task. Every registry call takes the registry's own lock,
// so two forms sent at once interleave setting by setting; the save writes the registry as it is then.
namespace orvidel::web {

// One editable setting on the form.
struct ConfigFormField {
  std::string Name;  // the setting key, also the input's id and name
  std::string Type;  // "string", "int64" or "bool"
  // What the input shows and, after Parse, what was sent; none is an empty input.
  config::Value Value;
  // The value shown after "Default: ".
  config::Value Default;
  std::string Description;
  bool Disabled = false;  // locked: its value is not the console's to change
  std::string DisabledReason;
  std::vector<std::string> Errors;  // what Parse found wrong with the sent text
  bool Secret = false;              // the setting has a display mask; its value never reaches the browser
};

// The edit form: NewConfigForm, then for a POST Parse, and when IsValid, MutateConfig.
class ConfigForm {
 public:
  std::map<std::string, ConfigFormField> Fields;  // one per editable setting
  std::vector<std::string> Errors;                // form-level messages (a failed save)

  // Reads the body's values into the fields that are not locked, each through ParseField; a missing one
  // reads as empty. A secret sent as the mask of its current value stands for that value. A body that does
  // not parse aborts with "Error parsing form: %s".
  void Parse(Request& r);
  // No field errors and no form errors.
  bool IsValid() const;
  // Writes each field that differs from its setting into the registry: an empty field resets the setting
  // to its default, the start value restores the start value with its source, anything else becomes a
  // run-time value. Locked settings are left alone. A failure of the registry's Set aborts.
  void MutateConfig() const;

 private:
  friend ConfigForm NewConfigForm();
  std::map<std::string, config::Var> vars_;  // the snapshot the form was made from
};

// The form for every editable setting, from a snapshot of the registry: a setting at its default shows an
// empty input and its current value as the default; a locked one is disabled with its reason.
ConfigForm NewConfigForm();

// Whether the console may not change the setting, and why: a value set by the environment or the command
// line ("This value is set by %s and cannot be changed"), and ConfigFile and ConfigDir always (they have no
// key in the configuration file, and a changed ConfigFile would let the console write any file). Empty
// when the setting is not locked.
std::string LockedReason(const std::string& key, const config::Var& var);

// The longest text the form takes for a setting, in bytes.
inline constexpr std::size_t kMaxSettingBytes = 4096;

// The sent text as a value of the field's type: none for an empty text; "int64" a base-10 signed 64-bit
// integer; "string" the text trimmed of white space (none when nothing is left), which must be UTF-8 and
// at most kMaxSettingBytes long; "bool" the usual words for true and false. Another type aborts with
// "Unknown field Type for %s: %s". A value that the settings' start-up checks refuse (config::CheckSetting:
// a server address, a port out of range) fails with their message, and so does a ListenHost that cannot be
// listened on: saved, either would take the agent down or cut it off at its next start.
base::Result<config::Value> ParseField(const ConfigFormField& field, const std::string& text);

// The view models of the two pages. The configuration page's: "HasChanges" and the rows of the visible
// settings in key order. The edit page's: the form's messages and fields in name order, each secret shown
// as the mask of the value now in force (current: the registry now).
View configView(const std::map<std::string, config::Var>& vars, bool hasChanges);
View configFormView(const ConfigForm& form, const std::map<std::string, config::Var>& current);

}  // namespace orvidel::web
