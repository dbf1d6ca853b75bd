#include "engine/formats/convert/srvn_to_parquet.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "engine/formats/parquet/writer.h"
#include "engine/formats/srvn/reader.h"
#include "engine/frame/schema.h"

namespace sorvan {

namespace {

ColumnType dtype_of_code(uint8_t t) {
  switch (t) {
    case 0: return ColumnType::int64();
    case 1: return ColumnType::float64();
    case 2: return ColumnType::boolean();
    case 3: return ColumnType::utf8();
    case 4: return ColumnType::date();
    case 5: return ColumnType::timestamp();
    default: return ColumnType::json();
  }
}

// The reader's texts for the two ways a file has no footer at all, in the
// export's words; any other failure to open is reported as such.
Error open_error(Error e) {
  if (e.message == "File too small") return make_error("SRVN file too small to contain footer");
  if (e.message == "Footer SNR0 not found (Invalid format)")
    return make_error("SNR0 footer magic not found in SRVN file");
  return make_error(fmt::format("Failed to open SRVN file: {}", e.message));
}

}  // namespace

namespace {

// One Parquet field per footer column, in footer order; `optional` marks the
// columns that have a chunk with NULLs.
Result<std::vector<parquet::WriteField>> export_fields(const SrvnFile& file, const std::vector<GroupRef>& groups) {
  std::vector<parquet::WriteField> fields;
  fields.reserve(file.columns.size());
  for (std::size_t i = 0; i < file.columns.size(); ++i) {
    const FooterColumn& c = file.columns[i];
    if (!c.name_valid) return make_error(fmt::format("Invalid UTF-8 in column name in footer: column {}", i));
    if (c.type_code & 0x80)
      return make_error(ErrorKind::Unsupported,
                        fmt::format("Column '{}' is {}: Decimal columns cannot be exported to Parquet", c.name,
                                    code_type_name(c.type_code)));
    if (c.type_code > 6) return make_error(fmt::format("Unknown SRVN dtype code: {}", c.type_code));
    bool optional = false;
    for (const GroupRef& g : groups) optional = optional || g.chunks[i].validity != nullptr;
    fields.push_back({c.name, dtype_of_code(c.type_code), optional});
  }
  return fields;
}

}  // namespace

Status export_srvn_to_parquet(const std::string& srvn_path, const std::string& parquet_path) {
  auto opened = open_srvn_file(srvn_path);
  if (!opened.ok()) return open_error(opened.take_error());
  const SrvnFile& file = *opened;
  // The structure of every group is checked before any output exists; the
  // streams themselves are decoded one group at a time below.
  SV_ASSIGN(auto groups, index_srvn_groups(file));
  SV_ASSIGN(auto fields, export_fields(file, groups));
  // The file is written beside its final name and moved into place once
  // complete, so a failed export leaves no partial output behind (and keeps
  // an older file of that name intact).
  const std::string tmp = parquet_path + ".partial-" + std::to_string(::getpid());
  Status st = [&]() -> Status {
    parquet::ParquetWriter w;
    SV_TRY(w.open(tmp, std::move(fields), "srvn_schema"));
    for (const GroupRef& g : groups) {
      SV_ASSIGN(auto cols, decode_srvn_group(file, g));
      std::vector<const Column*> ptrs;
      ptrs.reserve(cols.size());
      for (const auto& c : cols) ptrs.push_back(&c);
      SV_TRY(w.write_row_group(ptrs, g.rows));
    }
    return w.finish();
  }();
  if (st.ok() && std::rename(tmp.c_str(), parquet_path.c_str()) != 0)
    st = make_error(fmt::format("Failed to create Parquet file '{}': {}", parquet_path, std::strerror(errno)));
  if (!st.ok()) std::remove(tmp.c_str());
  return st;
}

}  // namespace sorvan
