/*
 * Tests parseConfig, which takes a configuration's text and the path that messages should name,
 * and returns an InstanceConfig or an error text. The first table checks each error message
 * exactly. Faults in one line carry path:line, while missing or empty required keys carry only the
 * path. The second table checks the spacing, line endings and quoting that parsing accepts. The
 * last test maps the reload key to reloadAlways.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <string>

namespace certpull {
namespace {

// The text is passed in directly, and this path only starts the expected messages.
constexpr const char* file = "/etc/certpull/site.conf";
constexpr const char* required = "domain=d\nkey=/k\npem=/p\n";

TEST(ParseConfig, FaultsNameTheFileAndLine) {
    const struct {
        std::string text;
        // The whole expected message, path included. Empty text reports "domain" missing first,
        // "=x" shows that an empty key name is unknown, and quoted "" is still an empty domain.
        // Values are checked while the line is read (relative paths, check_address needing a port
        // in range and the [IPv6]:port form), so those faults carry a line number.
        std::string fault;
    } cases[] = {
        {std::string(required) + "domian=x\n", "/etc/certpull/site.conf:4: unknown key \"domian\""},
        {"# c\n\ndomain d\n", "/etc/certpull/site.conf:3: not a key=value line"},
        {std::string(required) + "domain=e\n",
         "/etc/certpull/site.conf:4: key \"domain\" given twice (first on line 1)"},
        {"=x\n", "/etc/certpull/site.conf:1: unknown key \"\""},
        {std::string(required) + "reload=sometimes\n",
         "/etc/certpull/site.conf:4: reload is \"sometimes\", not \"changed\" or \"always\""},
        {"key=/k\npem=/p\n", "/etc/certpull/site.conf: missing key \"domain\""},
        {"domain=d\npem=/p\n", "/etc/certpull/site.conf: missing key \"key\""},
        {"domain=d\nkey=/k\n", "/etc/certpull/site.conf: missing key \"pem\""},
        {"domain=\"\"\nkey=/k\npem=/p\n", "/etc/certpull/site.conf: empty key \"domain\""},
        {"", "/etc/certpull/site.conf: missing key \"domain\""},
        // What a run would trip on only after it installed.
        {"domain=d\nkey=site.key\npem=/p\n",
         "/etc/certpull/site.conf:2: key is \"site.key\", not an absolute path"},
        {"domain=d\nkey=/k\npem=./p\n",
         "/etc/certpull/site.conf:3: pem is \"./p\", not an absolute path"},
        {std::string(required) + "metrics_dir=metrics\n",
         "/etc/certpull/site.conf:4: metrics_dir is \"metrics\", not an absolute path"},
        {std::string(required) + "check_address=127.0.0.2\n",
         "/etc/certpull/site.conf:4: check_address is \"127.0.0.2\", not host:port or [IPv6 "
         "address]:port"},
        {std::string(required) + "check_address=127.0.0.2:99999\n",
         "/etc/certpull/site.conf:4: check_address is \"127.0.0.2:99999\", not host:port or "
         "[IPv6 address]:port"},
        {std::string(required) + "check_address=[::1]\n",
         "/etc/certpull/site.conf:4: check_address is \"[::1]\", not host:port or [IPv6 "
         "address]:port"},
    };
    for (const auto& c : cases) {
        const auto parsed = parseConfig(c.text, file);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.fault) << c.text;
    }
}

// Accepted forms: spaces and tabs around the key and value are trimmed, and a trailing CR is
// dropped. Only a matching outer pair of single or double quotes is stripped, so "\"x'" stays as
// it is. The line splits at the first '=', so "a=b" is a value. Inside the value, spaces, '&' and
// '#' are kept.
TEST(ParseConfig, ToleratedForms) {
    const struct {
        std::string line;  // after the required keys, or replacing domain
        // A member pointer, so one table can check different string fields.
        std::string InstanceConfig::*field;
        std::string value;
    } cases[] = {
        {"domain = x", &InstanceConfig::domain, "x"},
        {"\tdomain\t=\tx\t", &InstanceConfig::domain, "x"},
        {"domain=x\r", &InstanceConfig::domain, "x"},
        {"domain=\"x y\"", &InstanceConfig::domain, "x y"},
        {"domain='x'", &InstanceConfig::domain, "x"},
        {"domain=\"x'", &InstanceConfig::domain, "\"x'"},
        {"domain=\"\"x\"\"", &InstanceConfig::domain, "\"x\""},
        {"domain=a=b", &InstanceConfig::domain, "a=b"},
        {"cmd=nginx -t && nginx -s reload", &InstanceConfig::cmd, "nginx -t && nginx -s reload"},
        {"cmd=\"a  b #c\"\r", &InstanceConfig::cmd, "a  b #c"},
        {"metrics_dir=/m", &InstanceConfig::metricsDir, "/m"},
        {"check_address=[::1]:443", &InstanceConfig::checkAddress, "[::1]:443"},
        {"check_address=web.test:65535", &InstanceConfig::checkAddress, "web.test:65535"},
        // Empty is as if not given.
        {"metrics_dir=", &InstanceConfig::metricsDir, ""},
    };
    for (const auto& c : cases) {
        // A line that names domain replaces the required domain line, because giving it twice is a
        // fault. Other lines are added after a comment and a CR-only blank line, which parsing
        // must skip. Neither text ends in a newline.
        const bool replacesDomain = c.line.find("domain") != std::string::npos;
        const std::string text = replacesDomain
                                     ? c.line + "\nkey=/k\npem=/p"
                                     : "  # a comment\n\r\n" + std::string(required) + c.line;
        const auto parsed = parseConfig(text, file);
        ASSERT_TRUE(parsed) << c.line << ": " << parsed.error();
        // .* reads the field this case names from the parsed config.
        EXPECT_EQ((*parsed).*c.field, c.value) << c.line;
        EXPECT_EQ(parsed->key, "/k");
        EXPECT_EQ(parsed->pem, "/p");
    }
}

TEST(ParseConfig, ReloadWhen) {
    // An empty line means reload is absent, which parses like "changed". A spaced, quoted "always"
    // still parses.
    for (const auto& [line, always] : {std::pair{"", false}, std::pair{"reload=changed", false},
                                       std::pair{"reload = \"always\"", true}}) {
        const auto parsed = parseConfig(std::string(required) + line, file);
        ASSERT_TRUE(parsed) << line;
        EXPECT_EQ(parsed->reloadAlways, always) << line;
    }
}

}  // namespace
}  // namespace certpull
