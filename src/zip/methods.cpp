// The compression methods: one row each, read by method_name,
// method_supported and the reader's decoder factory alike, so adding a codec
// is adding its row.
#include <array>

#include <fmt/format.h>

#include "codecs_built.hpp"
#include "internal.hpp"

namespace quarnel::zip {

namespace {

using Factory = Result<Decoder> (*)(const CodecParams&);

struct Method {
  std::uint16_t id;
  std::string_view name;
  Factory factory;  // null: named in archives we may meet, not decoded
};

// A codec whose kHave flag is false keeps its row with a null factory, so its entries are still
// named in errors but refused, just as PPMd is. kHaveLzma governs both LZMA and XZ, and both
// Zstandard ids share one factory.
constexpr std::array kMethods{
    Method{kStored, "Stored", make_stored_decoder},
    Method{1, "Shrink", nullptr},
    Method{2, "Reduce", nullptr},
    Method{3, "Reduce", nullptr},
    Method{4, "Reduce", nullptr},
    Method{5, "Reduce", nullptr},
    Method{6, "Implode", nullptr},
    Method{kDeflate, "Deflate", make_deflate_decoder},
    Method{kDeflate64, "Deflate64", make_deflate64_decoder},
    Method{10, "PKWARE DCL Implode", nullptr},
    Method{kBzip2, "BZIP2", kHaveBzip2 ? make_bzip2_decoder : nullptr},
    Method{kLzma, "LZMA", kHaveLzma ? make_lzma_decoder : nullptr},
    Method{16, "IBM z/OS CMPSC", nullptr},
    Method{18, "IBM TERSE", nullptr},
    Method{19, "IBM LZ77", nullptr},
    Method{kZstdOld, "Zstandard", kHaveZstd ? make_zstd_decoder : nullptr},
    Method{kZstd, "Zstandard", kHaveZstd ? make_zstd_decoder : nullptr},
    Method{94, "MP3", nullptr},
    Method{kXz, "XZ", kHaveLzma ? make_xz_decoder : nullptr},
    Method{96, "JPEG", nullptr},
    Method{97, "WavPack", nullptr},
    Method{98, "PPMd", nullptr},
    Method{99, "WinZip AES", nullptr},
};

// The ids have gaps, so the table is scanned rather than indexed. The first match wins, so a
// second row with the same id would never be reached. The pointer refers to static storage and
// stays valid; null means no row.
const Method* find_method(std::uint16_t id) {
  for (const auto& m : kMethods) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

}  // namespace

std::string_view method_name(std::uint16_t method) {
  const Method* m = find_method(method);
  return m ? m->name : "unknown";
}

// A row alone is not enough: 98 is named but has no factory, so it gives false, as does 7, which
// has no row.
bool method_supported(std::uint16_t method) {
  const Method* m = find_method(method);
  return m && m->factory;
}

// Checks the factory itself instead of relying on an earlier method_supported call. Method 98
// fails with "unsupported compression method 98 (PPMd)", method 7 with "(unknown)" at the end.
Result<Decoder> make_decoder(std::uint16_t method, const CodecParams& params) {
  const Method* m = find_method(method);
  if (!m || !m->factory) {
    return std::unexpected(
        fmt::format("unsupported compression method {} ({})", method, method_name(method)));
  }
  return m->factory(params);
}

}  // namespace quarnel::zip
