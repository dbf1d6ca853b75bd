// Exported cluster worker and coordinator functions.
#include "sorvan.h"

#include <optional>
#include <string>

#include "capi/error_table.h"
#include "capi/helper.h"
#include "engine/base/utf8.h"
#include "engine/cluster/coordinator.h"
#include "engine/cluster/dist_sql.h"
#include "engine/cluster/worker.h"

using namespace sorvan;
using sorvan::cluster::ClusterConnection;

namespace {

// Turns a C string argument into a std::string. It gives nullopt both when the pointer is null and
// when c_str_to_string refuses the text, so callers test one optional for both cases.
std::optional<std::string> text_arg(const char* p) {
  if (!p) return std::nullopt;
  auto s = c_str_to_string(p);
  if (!s) return std::nullopt;
  return std::move(s).value();
}

// The coordinator's note of a worker it found dead during a scatter.
void note_line(const std::string& line) { note_failure<Stage::ClusterScatterWorkerDown>(line); }

}  // namespace

// A failing Status from start_worker is passed with its error to fail under ClusterWorkerStart,
// and that value goes back as the int32 result. Success is 1.
SORVAN_EXPORT int32_t sorvan_cluster_worker_start(uint16_t port) noexcept {
  Status st = cluster::start_worker(port);
  if (!st) return static_cast<int32_t>(fail<Stage::ClusterWorkerStart>(st.error_value()));
  return 1;
}

// stop_worker gives nothing back, so this call returns 1 in every case.
SORVAN_EXPORT int32_t sorvan_cluster_worker_stop(void) noexcept {
  cluster::stop_worker();
  return 1;
}

// The name is converted first. A refused name and a null frame both fail under ClusterArgument, so
// the stage does not tell the caller which argument was wrong.
SORVAN_EXPORT int32_t sorvan_cluster_worker_register(const char* name, const sorvan_frame* frame) noexcept {
  auto n = text_arg(name);
  if (!n || !frame) return static_cast<int32_t>(fail<Stage::ClusterArgument>());
  Status st = cluster::register_partition(*n, *frame);
  if (!st) return static_cast<int32_t>(fail<Stage::ClusterWorkerRegister>(st.error_value()));
  return 1;
}

// The node list text is parsed into a ClusterConnection made with new. The caller owns it and
// releases it with sorvan_cluster_free. A parse error fails under ClusterConnectJson with the
// parser's error.
SORVAN_EXPORT sorvan_cluster* sorvan_cluster_connect(const char* nodes_json) noexcept {
  auto text = text_arg(nodes_json);
  if (!text) return fail<Stage::NullArgument>();
  auto c = cluster::parse_nodes(*text);
  if (!c) return fail<Stage::ClusterConnectJson>(c.error_value());
  return new ClusterConnection(std::move(c).value());
}

// Deleting a null pointer does nothing in C++, so freeing NULL is harmless.
SORVAN_EXPORT void sorvan_cluster_free(sorvan_cluster* c) noexcept { delete c; }

// The handle is const here, so ping_workers gets a local copy with false. Anything it changes in
// that copy is dropped when the call returns, and the caller's connection stays as it was. The
// int32 from ping_workers is returned as it is.
SORVAN_EXPORT int32_t sorvan_cluster_ping(const sorvan_cluster* c) noexcept {
  if (!c) return static_cast<int32_t>(fail<Stage::ClusterArgument>());
  ClusterConnection copy = *c;
  return cluster::ping_workers(copy, false);
}

// Unlike sorvan_cluster_ping, the caller's own connection goes to ping_workers with true, so
// whatever it changes in the connection is kept.
SORVAN_EXPORT int32_t sorvan_cluster_ping_all(sorvan_cluster* c) noexcept {
  if (!c) return static_cast<int32_t>(fail<Stage::ClusterArgument>());
  return cluster::ping_workers(*c, true);
}

// The name is converted before the pointers are checked. A null connection, a refused name and a
// null frame all fail under ClusterArgument.
SORVAN_EXPORT int32_t sorvan_cluster_scatter(const sorvan_cluster* c, const char* name,
                                             const sorvan_frame* frame) noexcept {
  auto n = text_arg(name);
  if (!c || !n || !frame) return static_cast<int32_t>(fail<Stage::ClusterArgument>());
  Status st = cluster::scatter(*c, *n, *frame);
  if (!st) return static_cast<int32_t>(fail<Stage::ClusterScatter>(st.error_value()));
  return 1;
}

// The connection is mutable and passed as it is. note_line is the callback scatter_resilient gets
// for the lines it reports. Only the error that scatter_resilient returns fails the call.
SORVAN_EXPORT int32_t sorvan_cluster_scatter_resilient(sorvan_cluster* c, const char* name,
                                                       const sorvan_frame* frame) noexcept {
  auto n = text_arg(name);
  if (!c || !n || !frame) return static_cast<int32_t>(fail<Stage::ClusterArgument>());
  Status st = cluster::scatter_resilient(*c, *n, *frame, note_line);
  if (!st) return static_cast<int32_t>(fail<Stage::ClusterScatterResilient>(st.error_value()));
  return 1;
}

// Writes the connection's checkpoint to the converted path. Argument faults share ClusterArgument,
// and write errors go to ClusterCheckpoint.
SORVAN_EXPORT int32_t sorvan_cluster_checkpoint(const sorvan_cluster* c, const char* path) noexcept {
  auto p = text_arg(path);
  if (!c || !p) return static_cast<int32_t>(fail<Stage::ClusterArgument>());
  Status st = cluster::write_checkpoint(*c, *p);
  if (!st) return static_cast<int32_t>(fail<Stage::ClusterCheckpoint>(st.error_value()));
  return 1;
}

// Unlike the other cluster calls, bad arguments fail here under NullArgument. The merged frame
// from run_distributed_sql is moved into a new frame handle.
SORVAN_EXPORT sorvan_frame* sorvan_cluster_sql(const sorvan_cluster* c, const char* name, const char* sql) noexcept {
  auto n = text_arg(name);
  auto s = text_arg(sql);
  if (!c || !n || !s) return fail<Stage::NullArgument>();
  auto merged = cluster::run_distributed_sql(*c, *n, *s);
  if (!merged) return fail<Stage::ClusterSql>(merged.error_value());
  return into_handle(std::move(merged).value());
}

SORVAN_EXPORT sorvan_frame* sorvan_cluster_sql_resilient(sorvan_cluster* c, const char* name,
                                                         const char* sql) noexcept {
  auto n = text_arg(name);
  auto s = text_arg(sql);
  if (!c || !n || !s) return fail<Stage::NullArgument>();
  // Two callbacks: skipped gets a worker address and failed gets an error and an address. Each
  // only records a note under its own stage and does not end the query. Only an error returned by
  // run_distributed_sql_resilient fails the call.
  cluster::SqlNotes notes;
  notes.skipped = [](const std::string& address) { note_failure<Stage::ClusterWorkerSkipped>(address); };
  notes.failed = [](const Error& e, const std::string& address) {
    note_failure<Stage::ClusterWorkerFailed>(e, address);
  };
  auto merged = cluster::run_distributed_sql_resilient(*c, *n, *s, notes);
  if (!merged) return fail<Stage::ClusterSqlResilient>(merged.error_value());
  return into_handle(std::move(merged).value());
}
