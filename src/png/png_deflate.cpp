// DEFLATE as RFC 1951 describes it, cut down to what filtered image rows need: a Huffman code
// per block from the block's own counts, and repeats of the previous byte as the only matches.
// On x86-64, runs are found 32 bytes at a time with AVX2, and the codes of four literals (up to
// 56 bits) are joined in a vector lane, so that one 64-bit store writes them all.
#include "png/png_deflate.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

namespace qu4rn::png {
namespace {

constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kFirstLengthSymbol = 257;
// Four literals of at most this many bits fit in the bit buffer beside 7 bits still pending.
constexpr unsigned kMaxLitLenBits = 14;
constexpr unsigned kMaxCodeLengthBits = 7;
constexpr std::size_t kCodeLengthSymbols = 19;
// Distance codes 0 (distance 1) and 1, one bit each: a complete code, of which only 0 is used.
constexpr std::size_t kDistanceSymbols = 2;
constexpr unsigned kMinMatch = 3;
// Runs shorter than this stay literals: on 4K screens that made files up to 1% smaller, for
// short runs of a byte that is frequent anyway cost more as matches, and coding took less time.
constexpr unsigned kMinRun = 8;
constexpr unsigned kMaxMatch = 258;
// Symbols of the code length code, in the order their lengths are sent.
constexpr std::array<std::uint8_t, kCodeLengthSymbols> kCodeLengthOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct LengthCode {
  std::uint16_t symbol;
  std::uint8_t extra_bits;
  std::uint8_t extra;
};

// The length symbol, its extra bits and their value for every match length 3 to 258.
constexpr std::array<LengthCode, kMaxMatch + 1> make_length_codes() {
  std::array<LengthCode, kMaxMatch + 1> codes{};
  unsigned base = kMinMatch;
  for (unsigned symbol = kFirstLengthSymbol; symbol < 285; ++symbol) {
    const unsigned index = symbol - kFirstLengthSymbol;
    const unsigned extra_bits = index < 8 ? 0 : index / 4 - 1;
    for (unsigned extra = 0; extra < (1u << extra_bits) && base + extra < kMaxMatch; ++extra) {
      codes[base + extra] = {static_cast<std::uint16_t>(symbol),
                             static_cast<std::uint8_t>(extra_bits),
                             static_cast<std::uint8_t>(extra)};
    }
    base += 1u << extra_bits;
  }
  codes[kMaxMatch] = {285, 0, 0};
  return codes;
}

constexpr std::array<LengthCode, kMaxMatch + 1> kLengthCodes = make_length_codes();

std::uint32_t reverse_bits(std::uint32_t code, unsigned length) {
  std::uint32_t reversed = 0;
  for (unsigned i = 0; i < length; ++i, code >>= 1) reversed = reversed << 1 | (code & 1);
  return reversed;
}

// Canonical codes for the lengths, bit-reversed as DEFLATE sends them low bit first.
template <std::size_t N>
std::array<std::uint32_t, N> canonical_codes(const std::array<std::uint8_t, N>& lengths) {
  std::array<std::uint32_t, 16> count{};
  for (const std::uint8_t length : lengths) ++count[length];
  count[0] = 0;
  std::array<std::uint32_t, 16> next{};
  for (std::size_t bits = 1, code = 0; bits < 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = static_cast<std::uint32_t>(code);
  }
  std::array<std::uint32_t, N> codes{};
  for (std::size_t symbol = 0; symbol < N; ++symbol) {
    const unsigned length = lengths[symbol];
    if (length != 0) codes[symbol] = reverse_bits(next[length]++, length);
  }
  return codes;
}

// A match of length bytes at distance 1, split into pieces of 3 to 258.
template <typename Piece>
inline void split_run(std::size_t length, Piece piece) {
  while (length >= kMinMatch) {
    std::size_t n = std::min<std::size_t>(length, kMaxMatch);
    if (length - n != 0 && length - n < kMinMatch) n = length - kMinMatch;
    piece(static_cast<unsigned>(n));
    length -= n;
  }
}

// Counts the symbols a stretch of data is coded as. Literals go to four tables by position, so
// that a repeated byte does not wait on its own count.
struct Counter {
  std::array<std::uint32_t, kLitLenSymbols>& freq;
  std::array<std::array<std::uint32_t, 256>, 4> spread{};

  void literals(const std::uint8_t* p, std::size_t n) {
    for (; n >= 4; n -= 4, p += 4) {
      ++spread[0][p[0]];
      ++spread[1][p[1]];
      ++spread[2][p[2]];
      ++spread[3][p[3]];
    }
    for (; n > 0; --n, ++p) ++spread[0][*p];
  }
  void run(std::size_t length) {
    split_run(length, [this](unsigned piece) { ++freq[kLengthCodes[piece].symbol]; });
  }
  void total() {
    for (std::size_t s = 0; s < 256; ++s) {
      freq[s] += spread[0][s] + spread[1][s] + spread[2][s] + spread[3][s];
    }
  }
};

// Writes the codes of a stretch of data.
struct Emitter {
  const std::int32_t* literal_entries;  // code | length << 16, for the vector lanes
  const std::uint16_t* literal_codes;
  const std::uint8_t* literal_lengths;
  const std::uint64_t* run_codes;  // by match length: (bits << 8 | length) of length code, extra
                                   // bits and distance code
  std::uint8_t* out;
  std::uint64_t bits;
  unsigned count;

  void flush() {
    std::memcpy(out, &bits, sizeof bits);
    out += count >> 3;
    bits >>= count & 56u;
    count &= 7u;
  }
  void put(std::uint64_t code) {
    bits |= (code >> 8) << count;
    count += static_cast<unsigned>(code & 0xff);
  }
  void put_literal(std::uint8_t literal) {
    bits |= std::uint64_t{literal_codes[literal]} << count;
    count += literal_lengths[literal];
  }
  void literals(const std::uint8_t* p, std::size_t n) {
    for (; n >= 4; n -= 4, p += 4) {
      put_literal(p[0]);
      put_literal(p[1]);
      put_literal(p[2]);
      put_literal(p[3]);
      flush();
    }
    for (; n > 0; --n, ++p) {
      put_literal(*p);
      flush();
    }
  }
  void run(std::size_t length) {
    split_run(length, [this](unsigned piece) {
      put(run_codes[piece]);
      flush();
    });
  }
};

#if defined(__x86_64__)
inline void literals_avx2(Counter& counter, const std::uint8_t* p, std::size_t n) {
  counter.literals(p, n);
}

// The codes of eight literals joined in the vector lanes: pairs, then pairs of pairs, so that
// each half of the register holds four codes (up to 56 bits) in its low 64 bits.
struct Quads {
  __m256i codes;
  __m256i lengths;
};

[[gnu::target("avx2,bmi,bmi2")]] inline Quads join_eight(const std::int32_t* table,
                                                         const std::uint8_t* p) {
  const __m256i entries = _mm256_setr_epi32(table[p[0]], table[p[1]], table[p[2]], table[p[3]],
                                            table[p[4]], table[p[5]], table[p[6]], table[p[7]]);
  const __m256i low32 = _mm256_set1_epi64x(0xffffffff);
  const __m256i codes = _mm256_and_si256(entries, _mm256_set1_epi32(0xffff));
  const __m256i lengths = _mm256_srli_epi32(entries, 16);
  // In each 64-bit lane: the even literal's code, then the odd one's.
  const __m256i even_lengths = _mm256_and_si256(lengths, low32);
  const __m256i pairs =
      _mm256_or_si256(_mm256_and_si256(codes, low32),
                      _mm256_sllv_epi64(_mm256_srli_epi64(codes, 32), even_lengths));
  const __m256i pair_lengths = _mm256_add_epi64(even_lengths, _mm256_srli_epi64(lengths, 32));
  return {_mm256_or_si256(pairs, _mm256_sllv_epi64(_mm256_bsrli_epi128(pairs, 8), pair_lengths)),
          _mm256_add_epi64(pair_lengths, _mm256_bsrli_epi128(pair_lengths, 8))};
}

// Eight literals a step, sixteen where there are: codes joined in AVX2 lanes, and each half of
// up to 56 bits added to the bit buffer at once.
[[gnu::target("avx2,bmi,bmi2")]] void literals_avx2(Emitter& emitter, const std::uint8_t* p,
                                                    std::size_t n) {
  std::uint64_t bits = emitter.bits;
  unsigned count = emitter.count;
  std::uint8_t* out = emitter.out;
  const std::int32_t* const table = emitter.literal_entries;
  const auto put = [&](std::uint64_t code, std::uint64_t length) {
    bits |= code << count;
    count += static_cast<unsigned>(length);
    std::memcpy(out, &bits, sizeof bits);
    out += count >> 3;
    bits >>= count & 56u;
    count &= 7u;
  };
  const auto put_quads = [&](const std::uint64_t* codes, const std::uint64_t* lengths) {
    put(codes[0], lengths[0]);
    put(codes[2], lengths[2]);
  };
  alignas(32) std::uint64_t codes[8];
  alignas(32) std::uint64_t lengths[8];
  for (; n >= 16; n -= 16, p += 16) {
    const Quads first = join_eight(table, p);
    const Quads second = join_eight(table, p + 8);
    _mm256_store_si256(reinterpret_cast<__m256i*>(codes), first.codes);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lengths), first.lengths);
    _mm256_store_si256(reinterpret_cast<__m256i*>(codes + 4), second.codes);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lengths + 4), second.lengths);
    put_quads(codes, lengths);
    put_quads(codes + 4, lengths + 4);
  }
  if (n >= 8) {
    const Quads quads = join_eight(table, p);
    _mm256_store_si256(reinterpret_cast<__m256i*>(codes), quads.codes);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lengths), quads.lengths);
    put_quads(codes, lengths);
    n -= 8;
    p += 8;
  }
  emitter.bits = bits;
  emitter.count = count;
  emitter.out = out;
  emitter.literals(p, n);
}
#endif

// How many bytes from p on equal p[-1].
inline std::size_t run_length_scalar(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t value = p[-1];
  const std::uint8_t* q = p;
  while (q < end && *q == value) ++q;
  return static_cast<std::size_t>(q - p);
}

inline bool has_zero_byte(std::uint64_t v) {
  return ((v - 0x0101010101010101u) & ~v & 0x8080808080808080u) != 0;
}

// Cuts [p, end) into literals and runs of at least kMinRun bytes equal to the one before.
template <typename Sink>
void tokenize_scalar(const std::uint8_t* p, const std::uint8_t* end, Sink& sink) {
  const std::uint8_t* literal_start = p;
  while (end - p >= kMinRun) {
    if (end - p >= 9) {
      std::uint64_t here, before;
      std::memcpy(&here, p, 8);
      std::memcpy(&before, p - 1, 8);
      if (!has_zero_byte(here ^ before)) {
        p += 8;
        continue;
      }
    }
    if (std::all_of(p, p + kMinRun, [p](std::uint8_t byte) { return byte == p[-1]; })) {
      sink.literals(literal_start, static_cast<std::size_t>(p - literal_start));
      const std::size_t length = run_length_scalar(p, end);
      sink.run(length);
      p += length;
      literal_start = p;
    } else {
      ++p;
    }
  }
  sink.literals(literal_start, static_cast<std::size_t>(end - literal_start));
}

#if defined(__x86_64__)
[[gnu::target("avx2,bmi,bmi2")]] inline std::uint32_t equal_to_previous(const std::uint8_t* p) {
  const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(here, before)));
}

[[gnu::target("avx2,bmi,bmi2")]] inline std::size_t run_length_avx2(const std::uint8_t* p,
                                                                    const std::uint8_t* end) {
  const __m256i value = _mm256_set1_epi8(static_cast<char>(p[-1]));
  const std::uint8_t* q = p;
  for (; end - q >= 32; q += 32) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const auto equal =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(here, value)));
    if (equal != 0xffffffffu) return static_cast<std::size_t>(q - p) + _tzcnt_u32(~equal);
  }
  return static_cast<std::size_t>(q - p) + run_length_scalar(q, end);
}

template <typename Sink>
[[gnu::target("avx2,bmi,bmi2")]] void tokenize_avx2(const std::uint8_t* p, const std::uint8_t* end,
                                                    Sink& sink) {
  const std::uint8_t* literal_start = p;
  while (end - p >= 32) {
    const std::uint32_t equal = equal_to_previous(p);
    // Bit i: a run of kMinRun starts at p + i. Starts in the last kMinRun - 1 bytes are not
    // known yet: the next step looks at them again.
    std::uint32_t starts = equal;
    for (unsigned i = 1; i < kMinRun; ++i) starts &= equal >> i;
    if (starts == 0) {
      p += 32 - (kMinRun - 1);
      continue;
    }
    p += _tzcnt_u32(starts);
    literals_avx2(sink, literal_start, static_cast<std::size_t>(p - literal_start));
    const std::size_t length = run_length_avx2(p, end);
    sink.run(length);
    p += length;
    literal_start = p;
  }
  if (p < end) {
    literals_avx2(sink, literal_start, static_cast<std::size_t>(p - literal_start));
    tokenize_scalar(p, end, sink);
  } else {
    literals_avx2(sink, literal_start, static_cast<std::size_t>(end - literal_start));
  }
}
#endif

template <typename Sink>
void tokenize([[maybe_unused]] SimdPath path, const std::uint8_t* p, const std::uint8_t* end,
              Sink& sink) {
#if defined(__x86_64__)
  if (path == SimdPath::avx2) return tokenize_avx2(p, end, sink);
#endif
  tokenize_scalar(p, end, sink);
}

}  // namespace

void huffman_code_lengths(const std::uint32_t* freq, std::size_t n, unsigned max_bits,
                          std::uint8_t* lengths) {
  std::fill(lengths, lengths + n, std::uint8_t{0});
  std::array<std::uint16_t, kLitLenSymbols> symbols{};
  std::size_t used = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (freq[s] != 0) symbols[used++] = static_cast<std::uint16_t>(s);
  }
  if (used <= 1) {
    // A code of one symbol is incomplete; a second, unused, makes it whole.
    const std::size_t only = used == 1 ? symbols[0] : 0;
    lengths[only] = 1;
    lengths[only == 0 ? 1 : 0] = 1;
    return;
  }
  std::sort(symbols.begin(), symbols.begin() + static_cast<std::ptrdiff_t>(used),
            [freq](std::uint16_t x, std::uint16_t y) {
              return freq[x] != freq[y] ? freq[x] < freq[y] : x < y;
            });

  // Two queues: the leaves in order of weight, and the inner nodes, made in order of weight.
  std::array<std::uint64_t, 2 * kLitLenSymbols> weight{};
  std::array<std::uint16_t, 2 * kLitLenSymbols> parent{};
  for (std::size_t i = 0; i < used; ++i) weight[i] = freq[symbols[i]];
  std::size_t next_leaf = 0;
  std::size_t next_inner = used;
  std::size_t made = used;
  const auto take_lightest = [&]() {
    if (next_leaf < used && (next_inner == made || weight[next_leaf] <= weight[next_inner])) {
      return next_leaf++;
    }
    return next_inner++;
  };
  for (std::size_t step = 0; step + 1 < used; ++step) {
    const std::size_t first = take_lightest();
    const std::size_t second = take_lightest();
    weight[made] = weight[first] + weight[second];
    parent[first] = parent[second] = static_cast<std::uint16_t>(made);
    ++made;
  }
  std::array<std::uint8_t, 2 * kLitLenSymbols> depth{};
  std::array<std::uint32_t, 64> count{};
  for (std::size_t node = made - 1; node-- > 0;) {
    depth[node] = static_cast<std::uint8_t>(std::min(depth[parent[node]] + 1, 63));
    if (node < used) ++count[depth[node]];
  }

  // Limit the lengths: fold the longer ones into max_bits, then lengthen the shortest codes that
  // can be until the code is complete again.
  for (std::size_t bits = max_bits + 1; bits < count.size(); ++bits) {
    count[max_bits] += count[bits];
    count[bits] = 0;
  }
  std::uint64_t total = 0;
  for (unsigned bits = 1; bits <= max_bits; ++bits)
    total += std::uint64_t{count[bits]} << (max_bits - bits);
  for (; total > (std::uint64_t{1} << max_bits); --total) {
    --count[max_bits];
    for (unsigned bits = max_bits - 1; bits > 0; --bits) {
      if (count[bits] != 0) {
        --count[bits];
        count[bits + 1] += 2;
        break;
      }
    }
  }
  // The rarest symbols get the longest codes.
  std::size_t leaf = 0;
  for (unsigned bits = max_bits; bits > 0; --bits) {
    for (std::uint32_t i = 0; i < count[bits]; ++i)
      lengths[symbols[leaf++]] = static_cast<std::uint8_t>(bits);
  }
}

std::size_t DeflateWriter::block_bound(std::size_t size) {
  // The header is below 300 bytes; no symbol costs more than a literal's kMaxLitLenBits per byte.
  return 300 + (size * kMaxLitLenBits + 7) / 8 + 16;
}

void DeflateWriter::put(std::uint64_t bits, unsigned count) {
  bits_ |= bits << bit_count_;
  bit_count_ += count;
  std::memcpy(out_, &bits_, sizeof bits_);
  out_ += bit_count_ >> 3;
  bits_ >>= bit_count_ & 56u;
  bit_count_ &= 7u;
}

void DeflateWriter::write_bytes(const std::uint8_t* data, std::size_t size) {
  std::memcpy(out_, data, size);
  out_ += size;
}

void DeflateWriter::align() {
  if (bit_count_ != 0) put(0, 8 - bit_count_);
}

void DeflateWriter::write_block(const std::uint8_t* data, std::size_t size, std::size_t row_size,
                                std::size_t sample_rows, bool last) {
  std::array<std::uint32_t, kLitLenSymbols> freq{};
  Counter counter{freq};
  if (sample_rows <= 1) {
    tokenize(path_, data, data + size, counter);
  } else {
    for (std::size_t at = 0; at < size; at += sample_rows * row_size) {
      tokenize(path_, data + at, data + std::min(size, at + row_size), counter);
    }
  }
  counter.total();
  if (sample_rows > 1) {
    // As if every row had been counted; and every symbol keeps a code, for the rows not counted
    // may use any.
    for (std::uint32_t& f : freq) f = f * static_cast<std::uint32_t>(sample_rows) + 1;
  }
  freq[kEndOfBlock] = 1;
  std::array<std::uint8_t, kLitLenSymbols> lengths{};
  huffman_code_lengths(freq.data(), freq.size(), kMaxLitLenBits, lengths.data());
  const std::array<std::uint32_t, kLitLenSymbols> codes = canonical_codes(lengths);

  // The code lengths of both codes, run-length coded with symbols 16 to 18.
  std::size_t lit_len_count = kLitLenSymbols;
  while (lengths[lit_len_count - 1] == 0) --lit_len_count;
  std::array<std::uint8_t, kLitLenSymbols + kDistanceSymbols> all_lengths{};
  std::copy_n(lengths.begin(), lit_len_count, all_lengths.begin());
  std::fill_n(all_lengths.begin() + static_cast<std::ptrdiff_t>(lit_len_count), kDistanceSymbols,
              std::uint8_t{1});
  const std::size_t all_count = lit_len_count + kDistanceSymbols;
  struct CodeLength {
    std::uint8_t symbol;
    std::uint8_t extra;
  };
  std::array<CodeLength, kLitLenSymbols + kDistanceSymbols> sequence{};
  std::size_t sequence_size = 0;
  std::array<std::uint32_t, kCodeLengthSymbols> cl_freq{};
  const auto add = [&](unsigned symbol, unsigned extra) {
    sequence[sequence_size++] = {static_cast<std::uint8_t>(symbol),
                                 static_cast<std::uint8_t>(extra)};
    ++cl_freq[symbol];
  };
  for (std::size_t i = 0; i < all_count;) {
    const std::uint8_t value = all_lengths[i];
    std::size_t run = 1;
    while (i + run < all_count && all_lengths[i + run] == value) ++run;
    i += run;
    if (value == 0) {
      for (; run >= 11; run -= std::min<std::size_t>(run, 138)) {
        add(18, static_cast<unsigned>(std::min<std::size_t>(run, 138) - 11));
      }
      if (run >= 3) {
        add(17, static_cast<unsigned>(run - 3));
        run = 0;
      }
    } else {
      add(value, 0);
      --run;
      for (; run >= 3; run -= std::min<std::size_t>(run, 6)) {
        add(16, static_cast<unsigned>(std::min<std::size_t>(run, 6) - 3));
      }
    }
    for (; run > 0; --run) add(value, 0);
  }
  std::array<std::uint8_t, kCodeLengthSymbols> cl_lengths{};
  huffman_code_lengths(cl_freq.data(), cl_freq.size(), kMaxCodeLengthBits, cl_lengths.data());
  const std::array<std::uint32_t, kCodeLengthSymbols> cl_codes = canonical_codes(cl_lengths);
  std::size_t cl_count = kCodeLengthSymbols;
  while (cl_count > 4 && cl_lengths[kCodeLengthOrder[cl_count - 1]] == 0) --cl_count;

  put(last ? 1 : 0, 1);
  put(2, 2);  // dynamic Huffman codes
  put(lit_len_count - kFirstLengthSymbol, 5);
  put(kDistanceSymbols - 1, 5);
  put(cl_count - 4, 4);
  for (std::size_t i = 0; i < cl_count; ++i) put(cl_lengths[kCodeLengthOrder[i]], 3);
  static constexpr std::array<unsigned, 3> kExtraBits = {2, 3, 7};
  for (std::size_t i = 0; i < sequence_size; ++i) {
    const CodeLength& item = sequence[i];
    put(cl_codes[item.symbol], cl_lengths[item.symbol]);
    if (item.symbol >= 16) put(item.extra, kExtraBits[item.symbol - 16]);
  }

  std::array<std::uint16_t, 256> literal_codes{};
  std::array<std::int32_t, 256> literal_entries{};
  for (std::size_t s = 0; s < 256; ++s) {
    literal_codes[s] = static_cast<std::uint16_t>(codes[s]);
    literal_entries[s] = static_cast<std::int32_t>(codes[s] | std::uint32_t{lengths[s]} << 16);
  }
  std::array<std::uint64_t, kMaxMatch + 1> run_codes{};
  for (unsigned length = kMinMatch; length <= kMaxMatch; ++length) {
    const LengthCode& code = kLengthCodes[length];
    // Distance code 0 is the single bit 0, so nothing to add above the extra bits.
    const std::uint64_t bits = codes[code.symbol] | std::uint64_t{code.extra}
                                                        << lengths[code.symbol];
    run_codes[length] = bits << 8 | (lengths[code.symbol] + code.extra_bits + 1u);
  }
  Emitter emitter{literal_entries.data(),
                  literal_codes.data(),
                  lengths.data(),
                  run_codes.data(),
                  out_,
                  bits_,
                  bit_count_};
  tokenize(path_, data, data + size, emitter);
  out_ = emitter.out;
  bits_ = emitter.bits;
  bit_count_ = emitter.count;
  put(codes[kEndOfBlock], lengths[kEndOfBlock]);
}

}  // namespace qu4rn::png
