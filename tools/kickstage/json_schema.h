#pragma once
// The version of the tool's JSON output ("list --json", "sim --json"),
// described in docs/json-output.md. Raised when a key changes its meaning
// or type; new keys keep the version.
namespace kickstage {

inline constexpr int Json_schema_version = 1;

}  // namespace kickstage
