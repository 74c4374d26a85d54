#include "core/service/fec/erasure.h"

#include <algorithm>

#include <isa-l/erasure_code.h>

namespace quillory_core::service::fec {
namespace {

// ISA-L keeps 32 bytes of multiplication tables per matrix coefficient.
constexpr std::size_t kTableBytesPerCoefficient = 32;

using Matrix = std::vector<std::uint8_t>;  // row-major

std::uint8_t gf_div(std::uint8_t a, std::uint8_t b) { return gf_mul(a, gf_inv(b)); }

// Parity row r (r >= k) of V * T^-1. Data shard c holds the value at point c
// of the polynomial of degree < k whose coefficients V multiplies, so row r
// evaluates at point r the interpolation through points 0 .. k-1: entry c is
// the Lagrange basis L_c(r) = prod_{i != c} (r - i) / (c - i). In GF(2^8)
// subtraction is XOR, and r - i is never 0 for r >= k > i.
void parity_row(std::size_t r, std::size_t k, const std::vector<std::uint8_t>& basis_denominators,
                std::uint8_t* row) {
  const auto x = static_cast<std::uint8_t>(r);
  std::uint8_t all = 1;
  for (std::size_t i = 0; i < k; ++i) all = gf_mul(all, x ^ static_cast<std::uint8_t>(i));
  for (std::size_t c = 0; c < k; ++c) {
    row[c] = gf_div(gf_div(all, x ^ static_cast<std::uint8_t>(c)), basis_denominators[c]);
  }
}

// prod_{i != c} (c - i) for every c < k.
std::vector<std::uint8_t> basis_denominators(std::size_t k) {
  std::vector<std::uint8_t> out(k, 1);
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t i = 0; i < k; ++i) {
      if (i != c) out[c] = gf_mul(out[c], static_cast<std::uint8_t>(c ^ i));
    }
  }
  return out;
}

// The inverse of the n x n matrix `m` (consumed), or nothing when singular.
std::optional<Matrix> gf_inverse(Matrix m, std::size_t n) {
  Matrix inv(n * n);
  if (gf_invert_matrix(m.data(), inv.data(), static_cast<int>(n)) != 0) return std::nullopt;
  return inv;
}

}  // namespace

ReedSolomon::Tables ReedSolomon::tables_for(const std::uint8_t* rows, std::size_t nrows, std::size_t k) {
  const std::size_t bytes = kTableBytesPerCoefficient * k * nrows;
  Tables tables((bytes + sizeof(TableLine) - 1) / sizeof(TableLine));
  ec_init_tables(static_cast<int>(k), static_cast<int>(nrows), const_cast<std::uint8_t*>(rows), tables.data()->bytes);
  return tables;
}

std::optional<ReedSolomon> ReedSolomon::make(std::size_t k, std::size_t m) {
  if (k < 1 || m < 1 || k + m > kMaxShards) return std::nullopt;
  const std::size_t n = k + m;
  Matrix matrix(n * k, 0);
  for (std::size_t i = 0; i < k; ++i) matrix[i * k + i] = 1;  // systematic: data goes out unchanged
  const auto denominators = basis_denominators(k);
  for (std::size_t r = k; r < n; ++r) parity_row(r, k, denominators, &matrix[r * k]);
  Tables tables = tables_for(matrix.data() + k * k, m, k);
  return ReedSolomon(k, m, std::move(matrix), std::move(tables));
}

void ReedSolomon::encode(std::size_t len, std::span<const std::uint8_t* const> data,
                         std::span<std::uint8_t* const> parity) const {
  ec_encode_data(static_cast<int>(len), static_cast<int>(k_), static_cast<int>(m_),
                 const_cast<std::uint8_t*>(parity_tables_.data()->bytes), const_cast<std::uint8_t**>(data.data()),
                 const_cast<std::uint8_t**>(parity.data()));
}

// With data shards P present, M missing (c of them) and parity rows J (the
// first c present), each parity shard p_j = E[j][P] d_P + E[j][M] d_M, so
// d_M = A^-1 p_J + A^-1 E[J][P] d_P with A = E[J][M]: only a c x c matrix
// is inverted, and the missing shards are one product over the k sources
// (the present data shards, then the c parity shards).
bool ReedSolomon::reconstruct_data(std::size_t len, std::span<std::uint8_t* const> shards,
                                   std::span<const bool> present) const {
  std::vector<std::size_t> have, lost, parity;
  for (std::size_t i = 0; i < k_; ++i) (present[i] ? have : lost).push_back(i);
  if (lost.empty()) return true;
  const std::size_t c = lost.size();
  for (std::size_t j = k_; j < k_ + m_ && parity.size() < c; ++j) {
    if (present[j]) parity.push_back(j);
  }
  if (parity.size() < c) return false;
  Matrix a(c * c);
  for (std::size_t r = 0; r < c; ++r) {
    for (std::size_t col = 0; col < c; ++col) a[r * c + col] = matrix_[parity[r] * k_ + lost[col]];
  }
  auto a_inv = gf_inverse(std::move(a), c);
  if (!a_inv) return false;
  // Decode rows over the sources [d_P..., p_J...].
  Matrix rows(c * k_, 0);
  std::vector<std::uint8_t*> sources;
  sources.reserve(k_);
  for (std::size_t i : have) sources.push_back(shards[i]);
  for (std::size_t j : parity) sources.push_back(shards[j]);
  for (std::size_t r = 0; r < c; ++r) {
    std::uint8_t* row = &rows[r * k_];
    for (std::size_t q = 0; q < have.size(); ++q) {
      std::uint8_t acc = 0;
      for (std::size_t t = 0; t < c; ++t) acc ^= gf_mul((*a_inv)[r * c + t], matrix_[parity[t] * k_ + have[q]]);
      row[q] = acc;
    }
    for (std::size_t t = 0; t < c; ++t) row[have.size() + t] = (*a_inv)[r * c + t];
  }
  std::vector<std::uint8_t*> outputs;
  outputs.reserve(c);
  for (std::size_t i : lost) outputs.push_back(shards[i]);
  Tables tables = tables_for(rows.data(), c, k_);
  ec_encode_data(static_cast<int>(len), static_cast<int>(k_), static_cast<int>(c), tables.data()->bytes, sources.data(),
                 outputs.data());
  return true;
}

}  // namespace quillory_core::service::fec
