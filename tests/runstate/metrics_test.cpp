#include "runstate/metrics.h"

#include <gtest/gtest.h>

namespace certpull {
namespace {

// Dashboards and alerts match these names and lines, so they stay as the
// shell helper wrote them; a domain's quote or backslash must not end the label.
TEST(MetricsText, KeepsTheSeriesAndEscapesTheLabel) {
    EXPECT_EQ(metricsText("a\"b\\c", 100, false, 0, 200),
              "# HELP certpull_last_run_timestamp_seconds When the last renewal run started.\n"
              "# TYPE certpull_last_run_timestamp_seconds gauge\n"
              "certpull_last_run_timestamp_seconds{domain=\"a\\\"b\\\\c\"} 100\n"
              "# HELP certpull_last_run_success Whether the last renewal run succeeded (1) or "
              "failed (0).\n"
              "# TYPE certpull_last_run_success gauge\n"
              "certpull_last_run_success{domain=\"a\\\"b\\\\c\"} 0\n"
              "# HELP certpull_last_success_timestamp_seconds When the last successful renewal "
              "run started; 0 for never.\n"
              "# TYPE certpull_last_success_timestamp_seconds gauge\n"
              "certpull_last_success_timestamp_seconds{domain=\"a\\\"b\\\\c\"} 0\n"
              "# HELP certpull_certificate_expiry_timestamp_seconds When the installed "
              "certificate expires (notAfter).\n"
              "# TYPE certpull_certificate_expiry_timestamp_seconds gauge\n"
              "certpull_certificate_expiry_timestamp_seconds{domain=\"a\\\"b\\\\c\"} 200\n");
    EXPECT_EQ(metricsText("d", 1, true, 1, std::nullopt).find("expiry"), std::string::npos);
}

}  // namespace
}  // namespace certpull
