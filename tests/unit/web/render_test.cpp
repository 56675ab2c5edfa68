/*
 * Tests the console's page rendering: a byte-count formatter, the splicing of a page's named
 * blocks into the layout, whole pages rendered into a Recorder against settings started in a
 * temporary directory, the status page over agent, tunnel and update states, and the status API's
 * JSON body. The fixture prepares a template, then calls renderTemplate with a clock the test
 * controls. The footer year, the navigation and the escaping are then checked in the HTML a
 * browser would get.
 */
#include "web/render.h"

#include <gtest/gtest.h>

#include <climits>

#include "base/panic.h"
#include "recorder.h"
#include "settings.h"
#include "support/log_capture.h"
#include "web/status.h"

namespace orvidel::web {
namespace {

using testing::MakeRequest;
using testing::Recorder;

TEST(HumanBytes, StepsOfAThousandWithBinaryUnitLetters) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {-5000, "-5000 B"},
      {1000, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {999999, "1000.0 KiB"},
      {1000000, "1.0 MiB"},
      {2500000, "2.5 MiB"},
      {1000000000, "1.0 GiB"},
      {INT64_MAX, "9.2 EiB"},
  };
  // Each step divides by 1000 but carries the KiB, MiB letters, and anything below 1000, negatives
  // included, stays in bytes. 999999 is 999.999 KiB, which shows as "1000.0 KiB" because MiB
  // begins only at 1000000. 1536 gives 1.536, shown as 1.5, and INT64_MAX, about 9.22e18, gives
  // 9.2 EiB.
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(SpliceBlocks, PageBlocksReplaceTheLayoutsDefaults) {
  const std::string layout =
      "<h>{{!block header}}[{{!block header-title}}T{{!endblock header-title}}]{{!endblock header}}</h>"
      "<m>{{!block content}}{{!endblock content}}</m>";
  // A page that defines only content leaves the header blocks, the nested title default included,
  // as the layout has them.
  auto only = spliceBlocks(layout, "{{!block content}}C{{!endblock content}}");
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(*only,
            "<h>{{!block header}}[{{!block header-title}}T{{!endblock header-title}}]{{!endblock header}}</h>"
            "<m>{{!block content}}C{{!endblock content}}</m>");
  // A block nested inside another layout block is matched too: its default T gives way to X, while
  // the enclosing header keeps its brackets.
  auto title = spliceBlocks(layout, "{{!block header-title}}X{{!endblock header-title}}");
  ASSERT_TRUE(title.ok());
  EXPECT_NE(title->find("[{{!block header-title}}X{{!endblock"), std::string::npos) << *title;
  // A block name the layout lacks, here a misspelling, is an error rather than ignored, and so is
  // a block with no end marker.
  EXPECT_FALSE(spliceBlocks(layout, "{{!block contnet}}C{{!endblock contnet}}").ok());
  EXPECT_FALSE(spliceBlocks(layout, "{{!block content}}C").ok());
}

class Pages : public ::testing::Test {
 protected:
  // The computer name holds the five characters HTML escaping must change, so any unescaped use
  // shows in every page.
  void SetUp() override { testing::StartSettings(tmp, {"--computer-name", "<b>&\"'"}); }

  // A whole page as a browser receives it.
  std::string Render(const std::string& name, const std::string& section, const std::string& title,
                     View data) {
    PreparedTemplate p = prepareTemplate(name, logger);
    Request r = MakeRequest("GET", "/");
    // The request gets the CSRF field the layer would have put there; here it is default-built.
    r.csrfField = csrfTrusted;
    Recorder w;
    // The clock lambda reads the member now, so a test changes the page's time by assigning to it.
    renderTemplate(PageContext{&logger, [this] { return now; }}, p, w, r, section, title, std::move(data));
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.Get("Content-Type"), "text/html; charset=utf-8");
    return w.body;
  }

  orvidel::testing::TempDir tmp;
  orvidel::testing::LogCapture log;
  base::Logger logger{log};
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  TrustedHtml csrfTrusted;
};

TEST_F(Pages, TheLayoutCarriesTitleNavigationFooterAndEscapedValues) {
  std::string html = Render("status", "status", "Status", View());
  EXPECT_NE(html.find("<title>Status \u00b7 Kestrovan Agent</title>"), std::string::npos);
  EXPECT_NE(html.find("<a class=\"nav-link active\" href=\"/\">Status</a>"), std::string::npos);
  EXPECT_NE(html.find("<a class=\"nav-link\" href=\"/log\">Log</a>"), std::string::npos);
  EXPECT_NE(html.find("<a class=\"nav-link\" href=\"/config\">Config</a>"), std::string::npos);
  EXPECT_NE(html.find("Kestrovan Agent 1.2.0 DEBUG"), std::string::npos);
  // Even the apostrophe becomes &apos;, and the raw name must appear nowhere in the page.
  EXPECT_NE(html.find("&lt;b&gt;&amp;&quot;&apos;"), std::string::npos) << "the computer name, escaped";
  EXPECT_EQ(html.find("<b>&\"'"), std::string::npos);
  // Style sheets in order, the script deferred.
  auto vendor = html.find("/static/css/vendor.css"), app = html.find("/static/css/app.css");
  EXPECT_LT(vendor, app);
  EXPECT_NE(html.find("<script src=\"/static/js/app.js\" defer></script>"), std::string::npos);
  EXPECT_NE(html.find("<body class=\"base\">"), std::string::npos);
}

TEST_F(Pages, TheFootersYearFollowsTheClock) {
  std::tm tm{};
  tm.tm_year = 2030 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, so this instant is one second before local midnight on
  // New Year's Eve; the check holds in any time zone only if the footer also takes its year in
  // local time.
  now = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_NE(Render("status", "status", "Status", View()).find("&copy; 2030 Kestrovan"), std::string::npos);
  now += std::chrono::seconds(1);
  EXPECT_NE(Render("status", "status", "Status", View()).find("&copy; 2031 Kestrovan"), std::string::npos);
}

TEST_F(Pages, AnEmptySectionMarksNoLinkAndAReleaseBuildShowsNoDebug) {
  // Restarts the settings as a release build with this version text, which the footer shows as
  // given, with its "v".
  testing::StartSettings(tmp, {}, "false", "v2.0");
  std::string html = Render("status", "", "Restart", View());
  EXPECT_NE(html.find("<title>Restart \u00b7 Kestrovan Agent</title>"), std::string::npos);
  EXPECT_EQ(html.find("active"), std::string::npos);
  EXPECT_NE(html.find("Kestrovan Agent v2.0</div>"), std::string::npos) << "the version text as built";
}

TEST_F(Pages, AMissingTemplateAbortsWithItsNameInTheLog) {
  // Both failures log and throw base::Panic: a file missing under templates/, and a name missing
  // from the page table. The clock is given as nullptr.
  EXPECT_THROW(prepareTemplate("nonesuch", logger), base::Panic);
  EXPECT_GE(log.Find("template: templates/nonesuch: no such file"), 0);
  EXPECT_THROW(Page(PageContext{&logger, nullptr}, "nonesuch"), base::Panic);
  EXPECT_GE(log.Find("template: nonesuch: not in the page table"), 0);
}

// The status page over the states of agent, tunnel and offer.
class StatusPage : public Pages {
 protected:
  // Shared inputs for the status tests; each test changes only the fields it checks.
  static StatusInputs Base() {
    StatusInputs in;
    in.hostname = "host-1";
    in.osName = "Linux";
    in.version = *base::SemVer::Parse("1.2.0");
    in.serverUrl = "https://kestrovan.example";
    in.computerId = 42;
    in.computerName = "pc-42";
    in.serverVersion = *base::SemVer::Parse("3.1.0");
    return in;
  }
  std::string Page(const StatusInputs& in) { return Render("status", "status", "Status", statusView(in)); }
  static bool Has(const std::string& html, const std::string& s) { return html.find(s) != std::string::npos; }
};

TEST_F(StatusPage, UpdateOffers) {
  struct Case {
    const char* name;
    const char* offer;  // null: none
    bool possible;
    bool badge, row, button;
  } cases[] = {
      {"no offer", nullptr, false, false, false, false},
      {"the own version", "1.2.0", false, false, false, false},
      {"the own version with another build", "1.2.0+b7", false, false, false, false},
      {"an older version", "1.1.0", false, true, true, false},
      {"a newer version, not possible", "1.3.0", false, true, true, false},
      {"a newer version, possible", "1.3.0", true, true, true, true},
  };
  // The badge and the offered-version row appear for any offer whose version differs from 1.2.0,
  // older ones included, and build metadata after '+' does not count as a difference. The Update
  // button also needs updatePossible, and Restart shows in every case.
  for (const auto& c : cases) {
    StatusInputs in = Base();
    in.agentConnected = true;
    in.debug = false;
    if (c.offer) in.updateVersion = *base::SemVer::Parse(c.offer);
    in.updatePossible = c.possible;
    std::string html = Page(in);
    EXPECT_EQ(Has(html, "<span class=\"badge rounded-pill text-bg-primary\">Update available</span>"),
              c.badge)
        << c.name;
    EXPECT_EQ(Has(html, "<th>Agent Version</th><td>" + std::string(c.offer ? c.offer : "") + "</td>"), c.row)
        << c.name;
    EXPECT_EQ(Has(html, "href=\"/update\">Update</a>"), c.button) << c.name;
    EXPECT_TRUE(Has(html, "href=\"/restart\">Restart Agent</a>")) << c.name;
    EXPECT_FALSE(Has(html, ">DEBUG</span>")) << c.name;
  }
}

TEST_F(StatusPage, ConnectionsAndTunnel) {
  state::VPNState up;
  up.Running = true;
  up.Connected = true;
  up.State = "CONNECTED";
  up.AdapterIp = "5.5.0.2";
  up.RemoteIp = "123.123.123.123";
  up.RemotePort = 7473;
  up.BytesIn = 1536;
  up.BytesOut = 2500000;
  state::VPNState waiting;
  waiting.Running = true;
  waiting.State = "WAIT";
  state::VPNState unknown;
  unknown.Running = true;
  state::VPNState down;

  struct Case {
    const char* name;
    bool agent;
    state::VPNState vpn;
    std::vector<std::string> shows, hides;
  } cases[] = {
      {"all up",
       true,
       up,
       {"<div class=\"status-grid-container status-grid-remote\">",
        "<div class=\"status-grid-card status-grid-remote-server\">",
        "<div class=\"status-grid-card status-grid-remote-vpn\">", "<th>State</th><td>Connected</td>",
        "<th>Adapter IP</th><td>5.5.0.2</td>", "<th>Remote IP</th><td>123.123.123.123</td>",
        "<th>Remote Port</th><td>7473</td>", "<th>URL</th><td>https://kestrovan.example</td>",
        "<th>Computer ID</th><td>42</td>", "<th>Computer Name</th><td>pc-42</td>",
        "<th>Server Version</th><td>3.1.0</td>",
        "<img class=\"status-grid-line\" src=\"/static/images/connected_line.svg\" alt=\"Connected\">",
        "<div class=\"status-grid-bytes\">1.5 KiB</div>", "<div class=\"status-grid-bytes\">2.5 MiB</div>",
        "src=\"/static/images/connected_inbound.svg\" alt=\"Inbound Connected\"",
        "class=\"status-grid-line status-grid-vpn-outbound-line\" "
        "src=\"/static/images/connected_outbound.svg\" "
        "alt=\"Outbound Connected\""},
       {"disconnected", "not running", "not connected", "Not connected"}},
      {"tunnel waiting without a description",
       true,
       waiting,
       {"<th>State</th><td>WAIT </td>", "VPN is not connected",
        "<div class=\"status-grid-card status-grid-remote-vpn disconnected\">",
        "<div class=\"status-grid-container status-grid-remote\">"},
       {"status-grid-bytes", "Remote IP"}},
      {"tunnel running with no state yet", true, unknown, {"<th>State</th><td>Unknown</td>"}, {}},
      {"agent down, tunnel up",
       false,
       up,
       {"<div class=\"status-grid-card status-grid-remote-server disconnected\">",
        "Not connected to Kestrovan Server at <b>https://kestrovan.example</b>",
        "<div class=\"status-grid-container status-grid-remote\">",
        "src=\"/static/images/disconnected_line.svg\" alt=\"Disconnected\""},
       {"<th>Computer ID</th>"}},
      {"both down",
       false,
       down,
       {"<div class=\"status-grid-container status-grid-remote disconnected\">", "VPN Client is not running",
        "VPN is not connected", "<div class=\"status-grid-card status-grid-remote-vpn disconnected\">"},
       {"<th>State</th>", "Adapter IP"}},
  };
  // The waiting tunnel's state reads "WAIT " with a trailing space, its empty description
  // appended, and a running tunnel with no state reads Unknown.
  for (const auto& c : cases) {
    StatusInputs in = Base();
    in.agentConnected = c.agent;
    in.vpn = c.vpn;
    std::string html = Page(in);
    for (const auto& s : c.shows) EXPECT_TRUE(Has(html, s)) << c.name << ": " << s << "\n" << html;
    for (const auto& s : c.hides) EXPECT_FALSE(Has(html, s)) << c.name << ": " << s;
    // The tunnel's line: traffic only while OpenVPN runs and is connected.
    std::size_t at = html.find("<div class=\"status-grid-vpn-connection\">");
    ASSERT_NE(at, std::string::npos);
    // The cut runs from the connection div to its first closing tag, so only the tunnel's line is
    // searched, not the rest of the grid.
    std::string line = html.substr(at, html.find("</div>", at) - at);
    // Traffic shows only when the tunnel is both running and connected; the waiting and unknown
    // states run without being connected, so they get the disconnected image too.
    bool traffic = c.vpn.Running && c.vpn.Connected;
    EXPECT_EQ(Has(line, "src=\"/static/images/disconnected_line.svg\" alt=\"Disconnected\""), !traffic)
        << c.name;
    EXPECT_EQ(Has(line, "status-grid-vpn-connection-status"), traffic) << c.name;
  }
}

TEST_F(StatusPage, ADebugBuildShowsItsBadgeAndValuesAreEscaped) {
  StatusInputs in = Base();
  in.debug = true;
  in.agentConnected = false;
  // The URL tries to close an attribute and open a script; every piece must arrive escaped.
  in.serverUrl = "http://x/\"><script>alert(1)</script>";
  std::string html = Page(in);
  EXPECT_TRUE(Has(html, "1.2.0 <span class=\"badge rounded-pill text-bg-secondary\">DEBUG</span>"));
  EXPECT_FALSE(Has(html, "<script>alert(1)"));
  EXPECT_TRUE(Has(html, "&lt;script&gt;alert(1)&lt;/script&gt;"));
}

TEST(ApiStatusJson, TheBodyByteForByte) {
  // With no error, the field is an empty string, not null.
  EXPECT_EQ(apiStatusJson(state::ProgramStatus::Running, {}),
            "{\"program_status\":\"Running\",\"update_error\":\"\"}");
  EXPECT_EQ(apiStatusJson(state::ProgramStatus::Updating, base::Error("bad \"sig\"\n")),
            "{\"program_status\":\"Updating\",\"update_error\":\"bad \\\"sig\\\"\\n\"}");
  // The cast value 9 is written as Undefined. The byte \xff becomes U+FFFD, EF BF BD in UTF-8,
  // while '<' passes unescaped.
  EXPECT_EQ(apiStatusJson(static_cast<state::ProgramStatus>(9), base::Error("a\xff<b>")),
            "{\"program_status\":\"Undefined\",\"update_error\":\"a\xef\xbf\xbd<b>\"}");
}

}  // namespace
}  // namespace orvidel::web
