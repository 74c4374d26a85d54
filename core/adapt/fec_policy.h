#pragma once

// The host's share of forward-error-correction parity, as a fraction of the
// media rate, from the viewer's loss reports.
//
//   clean = loss < fec_policy::kCleanLoss ? clean + 1 : 0;
//   float share = fec_policy::parity_ratio(clean, loss, stored_permille / 1000.0f);
//
// Pure; any thread.

#include <cstdint>

namespace quillory_core::adapt::fec_policy {

// A report with less loss than this is clean.
inline constexpr float kCleanLoss = 0.005f;
// After more clean reports in a row than this the parity stops.
inline constexpr std::uint32_t kCleanReportsToStop = 4;
// The share is loss × 2.5 + 0.05, kept within these bounds.
inline constexpr float kMinShare = 0.1f;
inline constexpr float kMaxShare = 0.3f;
// A new share closer than this to the current one keeps the current one, so
// the host does not re-tune its coder on every report.
inline constexpr float kHysteresis = 0.05f;

// The new parity share from `clean_reports` (consecutive reports with loss
// below kCleanLoss, counting the latest), the latest report's loss fraction
// and the current share. A loss that is not a number changes nothing (the
// current share, or 0 when it is not positive).
float parity_ratio(std::uint32_t clean_reports, float loss, float current_share);

}  // namespace quillory_core::adapt::fec_policy
