/*
 * Writes a Frame's blocks to SRVN files through the SrvnWriter calls: create_srvn_writer, then
 * write_srvn_block_borrowed for each non-empty block, then finish_srvn_writer. Before each call,
 * SrvnFrameWriter sets step_ and shard_, so after a failure they name the call that failed.
 * write_sharded closes one writer and opens the next when a shard reaches its row limit, naming
 * shards with shard_path; split_base_path splits the base path into directory, stem and extension.
 * write_staged runs write over the process-wide staged frame while holding the staging mutex.
 */
#include "engine/formats/srvn/frame_writer.h"

#include <mutex>

#include "engine/formats/srvn/writer.h"
#include "engine/runtime/staging.h"

namespace sorvan {

namespace {

// The rows of all the frame's blocks.
uint64_t srvn_frame_block_rows(const Frame& frame) {
  // Empty blocks add nothing, so the sum equals the rows that write() passes to the writer.
  uint64_t rows = 0;
  for (const Block& b : frame.blocks) rows += b.rows;
  return rows;
}

}  // namespace

Status SrvnFrameWriter::write(const Frame& frame, const std::string& path) {
  // A single-file write always reports shard 0, and step_ stays Create until the writer exists.
  shard_ = 0;
  step_ = SrvnWriteStep::Create;
  SV_ASSIGN(auto w, create_srvn_writer(path, frame.schema->column_names, frame.schema->column_types));
  // The writer is told the frame's full row count before any block is written.
  w->rows_expected = srvn_frame_block_rows(frame);
  step_ = SrvnWriteStep::Block;
  for (const auto& b : frame.blocks) {
    // Blocks with zero rows are never handed to the writer.
    if (b.rows == 0) continue;
    SV_TRY(write_srvn_block_borrowed(*w, b));
  }
  step_ = SrvnWriteStep::Finish;
  // step_ stays Finish whatever finish_srvn_writer returns, so a failed close is reported as the
  // Finish step.
  return finish_srvn_writer(*w);
}

Status write_frame_srvn(const Frame& frame, const std::string& path) {
  SrvnFrameWriter w;
  return w.write(frame, path);
}

namespace {

struct PathParts {
  std::string dir;
  std::string stem;
  std::string ext;
};

PathParts split_base_path(std::string s) {
  PathParts parts;
  // A trailing separator does not end the last component.
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::string name;
  bool has_parent = true;
  // An empty path, or one made only of slashes (reduced to "/" above), has no last component; its
  // directory becomes ".".
  if (s.empty() || s == "/") {
    has_parent = false;
  } else {
    auto slash = s.rfind('/');
    if (slash == std::string::npos) {
      name = s;
      parts.dir = "";
    } else {
      name = s.substr(slash + 1);
      // A slash at position 0 keeps "/" as the directory. Example: "/x" gives dir "/" and name
      // "x".
      parts.dir = slash == 0 ? "/" : s.substr(0, slash);
    }
    // "." and ".." name directories, so they give an empty stem and no extension. Example: "a/.."
    // gives dir "a", stem "" and ext "parquet".
    if (name == "." || name == "..") name.clear();
  }
  if (!has_parent) parts.dir = ".";
  auto dot = name.rfind('.');
  // A name with no dot, or whose only dot is its first character, is all stem: ".hidden" stays the
  // stem. "out.tar.gz" splits at the last dot into "out.tar" and "gz".
  if (name.empty() || dot == std::string::npos || dot == 0 || name == "..") {
    parts.stem = name;
  } else {
    parts.stem = name.substr(0, dot);
    parts.ext = name.substr(dot + 1);
  }
  // "out." and "out" both end up with the extension "parquet".
  if (parts.ext.empty()) parts.ext = "parquet";
  return parts;
}

}  // namespace

// Examples for index 2: "out/data.srvn" gives "out/data_2.srvn", "data" gives "data_2.parquet",
// and "/x" gives "/x_2.parquet" through the trailing-slash branch.
std::string shard_path(const std::string& base_path, uint32_t index) {
  PathParts p = split_base_path(base_path);
  std::string file = p.stem + "_" + std::to_string(index) + "." + p.ext;
  if (p.dir.empty()) return file;
  if (p.dir.back() == '/') return p.dir + file;
  return p.dir + "/" + file;
}

Result<uint64_t> SrvnFrameWriter::write_staged(const std::string& path) {
  // The lock is held until write returns, so the staged frame is read under the lock for the whole
  // write.
  std::lock_guard<std::mutex> lock(staged_frame_mutex());
  const Frame& staged = staged_frame_locked();
  // No file is created when nothing is staged.
  if (staged.total_rows == 0) return uint64_t{0};
  SV_TRY(write(staged, path));
  return static_cast<uint64_t>(staged.total_rows);
}

Result<uint64_t> SrvnFrameWriter::write_sharded(const Frame& frame, const std::string& base_path,
                                                int64_t rows_per_shard) {
  // A rows_per_shard below 1 becomes a limit no shard reaches, so every block goes to shard 0.
  const uint64_t limit = rows_per_shard < 1 ? UINT64_MAX : static_cast<uint64_t>(rows_per_shard);
  const auto& names = frame.schema->column_names;
  const auto& types = frame.schema->column_types;
  std::unique_ptr<SrvnWriter> writer;
  uint64_t rows = 0;
  uint64_t shard_rows = 0;
  shard_ = 0;
  for (std::size_t i = 0; i < frame.blocks.size(); ++i) {
    const Block& b = frame.blocks[i];
    if (b.rows == 0) continue;
    // A new shard is opened only before a block, so a shard may pass the limit by part of one
    // block. Example: with limit 100 and blocks of 60 rows, shard 0 takes 60 + 60 = 120 rows and
    // the third block opens shard 1.
    if (!writer || shard_rows >= limit) {
      if (writer) {
        step_ = SrvnWriteStep::Finish;
        auto st = finish_srvn_writer(*writer);
        // The writer is reset before the status is checked, so a failed close still drops it.
        // shard_ goes up only after a successful close, so after a failure it still names the
        // shard that failed.
        writer.reset();
        SV_TRY(std::move(st));
        ++shard_;
      }
      step_ = SrvnWriteStep::Create;
      SV_ASSIGN(writer, create_srvn_writer(shard_path(base_path, shard_), names, types));
      // The shard takes blocks until it holds `limit` rows or more.
      uint64_t expected = 0;
      // The loop stops once expected reaches the limit, matching the test at the top. For the
      // example above this gives 120 for shard 0 and 60 for shard 1. Zero-row blocks add nothing.
      for (std::size_t j = i; j < frame.blocks.size() && expected < limit; ++j) expected += frame.blocks[j].rows;
      writer->rows_expected = expected;
      shard_rows = 0;
    }
    step_ = SrvnWriteStep::Block;
    SV_TRY(write_srvn_block_borrowed(*writer, b));  // the writer is released unfinished: no footer
    shard_rows += b.rows;
    rows += b.rows;
  }
  // A frame with no non-empty block never creates a writer, so no file is written and 0 is
  // returned.
  if (writer) {
    step_ = SrvnWriteStep::Finish;
    SV_TRY(finish_srvn_writer(*writer));
  }
  return rows;
}

}  // namespace sorvan
