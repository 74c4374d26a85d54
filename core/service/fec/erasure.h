#pragma once

// A systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D,
// generator 2): for k data and m parity shards the encoding matrix is
// V * T^-1, V the (k + m) x k Vandermonde matrix with V[r][c] = r^c and T its
// top k x k square, so data shards go out unchanged. Both ends of a stream
// must use exactly this construction. The field arithmetic is ISA-L's.
//
//   auto rs = fec::ReedSolomon::make(5, 5);
//   rs->encode(len, data_ptrs, parity_ptrs);
//   rs->reconstruct_data(len, shard_ptrs);   // nullptr for a missing shard
//
// A coder is immutable after make() and may be used from several threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillory_core::service::fec {

class ReedSolomon {
 public:
  // Most shards one code block can have.
  static constexpr std::size_t kMaxShards = 255;

  // A coder for k data and m parity shards; nothing unless k >= 1, m >= 1
  // and k + m <= 255.
  static std::optional<ReedSolomon> make(std::size_t k, std::size_t m);

  std::size_t data_shards() const { return k_; }
  std::size_t parity_shards() const { return m_; }

  // Writes the m parity shards of the k data shards, each `len` bytes.
  void encode(std::size_t len, std::span<const std::uint8_t* const> data, std::span<std::uint8_t* const> parity) const;

  // Fills in the missing data shards. `shards` holds k + m pointers to
  // buffers of `len` bytes, data shards first; a present shard has its flag
  // set in `present`. Missing data shards are written into their buffers.
  // False (nothing written) when fewer than k shards are present.
  bool reconstruct_data(std::size_t len, std::span<std::uint8_t* const> shards, std::span<const bool> present) const;

 private:
  // ISA-L's multiplication tables on whole cache lines: its vector loads of
  // them, as many as of the shards, then never straddle two lines.
  struct alignas(64) TableLine {
    std::uint8_t bytes[64];
  };
  using Tables = std::vector<TableLine>;
  static Tables tables_for(const std::uint8_t* rows, std::size_t nrows, std::size_t k);

  ReedSolomon(std::size_t k, std::size_t m, std::vector<std::uint8_t> matrix, Tables tables)
      : k_(k), m_(m), matrix_(std::move(matrix)), parity_tables_(std::move(tables)) {}

  std::size_t k_;
  std::size_t m_;
  std::vector<std::uint8_t> matrix_;         // (k + m) x k encoding matrix, row-major
  Tables parity_tables_;                     // ISA-L tables of the m parity rows
};

}  // namespace quillory_core::service::fec
