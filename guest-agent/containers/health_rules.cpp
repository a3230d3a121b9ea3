/*
 * Turns a container's healthcheck options into a plan with defaults, decides from timestamps when
 * a probe is due, and folds each probe's outcome into the record's health status; the caller makes
 * the plan once, then calls probe_due and record_probe for each probe.
 */
#include "guest-agent/containers/health_rules.hpp"

namespace tarnel::agent {
namespace {

using namespace std::chrono_literals;

// Single spaces between the words; an empty range gives an empty string.
std::string joined(std::vector<std::string>::const_iterator begin,
                   std::vector<std::string>::const_iterator end) {
  std::string text;
  for (auto it = begin; it != end; ++it) {
    if (!text.empty()) text += ' ';
    text += *it;
  }
  return text;
}

}  // namespace

std::optional<HealthPlan> health_plan(const CreateOptions& options) {
  if (!options.healthcheck) return std::nullopt;
  const auto& check = *options.healthcheck;
  if (check.test.empty() || check.test.front() == "NONE") return std::nullopt;
  HealthPlan plan;
  if (check.test.front() == "CMD-SHELL") {
    // The words after CMD-SHELL become one shell script: {"CMD-SHELL", "echo", "ok"} runs /bin/sh
    // -c "echo ok"; with any other first word, that word is dropped and the rest run as the argv.
    plan.argv = {"/bin/sh", "-c", joined(check.test.begin() + 1, check.test.end())};
  } else {
    plan.argv.assign(check.test.begin() + 1, check.test.end());
  }
  // A zero or negative interval, timeout or retry count takes the defaults 30s, 5s and 3;
  // start_period is kept as given, so zero lets probing begin at once.
  plan.interval = check.interval > 0 ? std::chrono::nanoseconds(check.interval) : 30s;
  plan.timeout = check.timeout > 0 ? std::chrono::nanoseconds(check.timeout) : 5s;
  plan.start_period = std::chrono::nanoseconds(check.start_period);
  plan.retries = check.retries > 0 ? check.retries : 3;
  return plan;
}

bool probe_due(const HealthPlan& plan, std::int64_t started, std::int64_t last_probe,
               std::int64_t now) {
  // With start_period 10s and a start at t=0, nothing is due before t=10s; then the first probe is
  // due at once, and each later one an interval after the last began.
  if (now - started < plan.start_period.count()) return false;
  return last_probe == 0 || now - last_probe >= plan.interval.count();
}

bool record_probe(ContainerRecord& record, const HealthPlan& plan, bool passed) {
  const std::string before = record.health_status;
  if (passed) {
    record.health_status = "healthy";
    record.health_failures = 0;
  } else {
    // Failures accumulate across probes until a pass resets them: with retries 3, the third
    // failure in a row makes the status unhealthy.
    ++record.health_failures;
    if (record.health_failures >= plan.retries) record.health_status = "unhealthy";
  }
  return record.health_status != before;
}

}  // namespace tarnel::agent
