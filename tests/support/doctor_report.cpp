/*
 * Turns doctor's JSON output into a DoctorReport. It parses into an arena local to
 * read_doctor_report and copies every string out before the arena goes. Output that is not an
 * object holding a checks array gives no checks, and entries that are not objects are skipped. A
 * lookup that finds nothing returns a check with an empty name.
 */
#include "support/doctor_report.h"

#include <optional>
#include <string_view>

#include "json/reader.h"
#include "memory/arena.h"

namespace vesk_service::testing {
namespace {

std::string text_of(const json::JsonObject& object, std::string_view key) {
  const json::JsonValue* value = object.find(key);
  // A missing key, null or a non-string value all read as empty, which is how a null fix becomes
  // "".
  const std::optional<std::string_view> text = value != nullptr ? value->as_string() : std::nullopt;
  return std::string(text.value_or(""));
}

}  // namespace

DoctorCheck DoctorReport::check(const std::string& name) const {
  for (const DoctorCheck& found : checks) {
    if (found.name == name) return found;
  }
  return {};
}

DoctorCheck DoctorReport::first_not_ok() const {
  for (const DoctorCheck& found : checks) {
    if (found.status != "ok") return found;
  }
  return {};
}

std::vector<std::string> DoctorReport::names() const {
  std::vector<std::string> names;
  for (const DoctorCheck& found : checks) names.push_back(found.name);
  return names;
}

DoctorReport read_doctor_report(const ProgramOutcome& outcome) {
  DoctorReport report;
  report.exit_code = outcome.exit_code;
  // Both streams are kept for a failure's message, though only standard output is parsed.
  report.printed = outcome.out + outcome.err;
  memory::Arena arena;
  Result<json::JsonValue> value = json::read_json(outcome.out, arena);
  const std::optional<json::JsonObject> object =
      value.ok() ? value.value().as_object() : std::nullopt;
  const json::JsonValue* checks = object ? object->find("checks") : nullptr;
  const std::optional<json::JsonArray> list = checks ? checks->as_array() : std::nullopt;
  if (!list) return report;
  for (const json::JsonValue& element : *list) {
    const std::optional<json::JsonObject> check = element.as_object();
    if (!check) continue;
    report.checks.push_back({text_of(*check, "name"), text_of(*check, "status"),
                             text_of(*check, "detail"), text_of(*check, "fix")});
  }
  return report;
}

}  // namespace vesk_service::testing
