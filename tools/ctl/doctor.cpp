// The doctor's order, what waits for what, and the two forms of its report.
#include "tools/ctl/doctor.h"

#include <unistd.h>

#include <array>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "memory/arena.h"
#include "text/escape.h"
#include "text/utf8.h"
#include "tools/ctl/doctor_checks.h"
#include "tools/ctl/options.h"

namespace vesk_service::ctl {
namespace {

// Only a Fail sets the exit status to 1; warnings and skipped checks still end with 0.
constexpr int EXIT_NOTHING_FAILED = 0;
constexpr int EXIT_A_CHECK_FAILED = 1;

// Both report forms share these words; only Fail differs, upper case in the lines and lower case
// in JSON.
std::string_view status_word(Status status, Report report) {
  const bool lines = report == Report::Lines;
  switch (status) {
    case Status::Ok:
      return "ok";
    case Status::Warn:
      return "warn";
    case Status::Fail:
      // Loud on a terminal, where it must not be missed among the others.
      return lines ? "FAIL" : "fail";
    case Status::Skip:
      return "skip";
  }
  // Reached only for a value outside the four enumerators, which then reads as a failure.
  return "fail";
}

// A check that did not run because `waited_for` did not pass.
Finding skipped(std::string_view name, std::string_view waited_for) {
  const std::string check(waited_for);
  return Finding{name, Status::Skip, "not run: it waits for the " + check + " check",
                 "follow the " + check + " check's fix first"};
}

// A warning still counts as passing, so a warned exchange lets the core check run; Skip and Fail
// do not.
bool passed(const Finding& finding) {
  return finding.status == Status::Ok || finding.status == Status::Warn;
}

// The six checks in their order, each run only when what it needs was found.
std::array<Finding, 6> examine(Sight& sight) {
  // The secret check runs before the program check because check_program reads sight.secret_owner,
  // and the socket check fills sight.connection before the exchange check needs it.
  Finding secret = check_secret(sight);
  Finding program = check_program(sight);
  Finding job = check_job(sight);
  Finding socket = check_socket(sight);
  // The key is set only by a secret check that passed; with neither a key nor a connection, the
  // skip names the secret, the first missing cause.
  Finding exchange = !sight.key                  ? skipped("exchange", "secret")
                     : !sight.connection.valid() ? skipped("exchange", "socket")
                                                 : check_exchange(sight);
  // A failure cascades: a missing secret skips the exchange, and that skip in turn skips the core
  // with a detail naming the exchange.
  Finding core = passed(exchange) ? check_core(sight) : skipped("core", "exchange");
  // The array is in report order, program before secret, not in the order the checks ran.
  return {std::move(program), std::move(secret),   std::move(job),
          std::move(socket),  std::move(exchange), std::move(core)};
}

// What a check said, safe for a terminal: no control character acts on it.
std::string shown(std::string_view text) {
  std::string out;
  text::append_without_controls(text, out);
  return out;
}

void print_lines(const std::array<Finding, 6>& findings) {
  // The status word is padded to 6 and the name to 10, so the detail starts at column 16; resize
  // would also cut a longer word or name.
  constexpr std::size_t STATUS_WIDTH = 6;
  constexpr std::size_t NAME_WIDTH = 10;
  for (const Finding& finding : findings) {
    std::string line(status_word(finding.status, Report::Lines));
    line.resize(STATUS_WIDTH, ' ');
    line.append(finding.name);
    line.resize(STATUS_WIDTH + NAME_WIDTH, ' ');
    line += shown(finding.detail) + "\n";
    // An Ok finding has no fix, so it takes a single line; a fix line is indented to the detail's
    // column.
    if (!finding.fix.empty()) {
      line += std::string(STATUS_WIDTH + NAME_WIDTH, ' ') + "fix: " + shown(finding.fix) + "\n";
    }
    std::cout << line;
  }
}

void print_json(const std::array<Finding, 6>& findings) {
  // The arena holds the strings made for the JSON values and lives until encode_json has written
  // them.
  memory::Arena arena;
  std::vector<json::JsonValue> checks;
  for (const Finding& finding : findings) {
    // An empty fix becomes JSON null rather than an empty string.
    const json::JsonValue fix = finding.fix.empty()
                                    ? json::JsonValue(nullptr)
                                    : json::make_string(arena, text::to_valid_utf8(finding.fix));
    const json::JsonMember members[] = {
        {"name", finding.name},
        {"status", status_word(finding.status, Report::Json)},
        {"detail", json::make_string(arena, text::to_valid_utf8(finding.detail))},
        {"fix", fix}};
    checks.push_back(json::make_object(arena, members));
  }
  const json::JsonMember report[] = {{"checks", json::make_array(arena, checks)}};
  std::cout << json::encode_json(json::make_object(arena, report)) << '\n';
}

}  // namespace

Finding ok(std::string_view name, std::string detail) {
  return Finding{name, Status::Ok, std::move(detail), {}};
}

Finding warn(std::string_view name, std::string detail, std::string fix) {
  return Finding{name, Status::Warn, std::move(detail), std::move(fix)};
}

Finding failed(std::string_view name, std::string detail, std::string fix) {
  return Finding{name, Status::Fail, std::move(detail), std::move(fix)};
}

int run_doctor(const std::string& socket_path, Report report) {
  Sight sight;
  sight.user = ::geteuid();
  sight.socket_path = socket_path;
  sight.sources = secret_sources();
  // All six checks finish before anything is printed, so the report is written whole at the end.
  const std::array<Finding, 6> findings = examine(sight);
  if (report == Report::Json) {
    print_json(findings);
  } else {
    print_lines(findings);
  }
  for (const Finding& finding : findings) {
    if (finding.status == Status::Fail) return EXIT_A_CHECK_FAILED;
  }
  return EXIT_NOTHING_FAILED;
}

}  // namespace vesk_service::ctl
