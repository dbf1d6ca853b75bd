// Exported cluster worker and coordinator functions.
#include "sorvan.h"

#include <optional>
#include <vector>

#include "capi/error_table.h"
#include "capi/helper.h"
#include "engine/base/utf8.h"
#include "engine/cluster/coordinator.h"
#include "engine/cluster/dist_sql.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/cluster/protocol.h"
#include "engine/cluster/worker.h"

using namespace sorvan;
using sorvan::cluster::ClusterConnection;

namespace {

std::optional<std::string> text_arg(const char* p) {
  if (!p) return std::nullopt;
  auto s = c_str_to_string(p);
  if (!s) return std::nullopt;
  return std::move(s).value();
}

// The coordinator's note of a worker it found dead during a scatter.
void note_line(const std::string& line) { note_failure<Stage::ClusterScatterWorkerDown>(line); }

// One partial result per worker asked (in parallel); a worker's failure is
// kept in its slot.
struct Answers {
  std::vector<std::optional<Frame>> frames;
  std::vector<std::optional<Error>> errors;
};

Answers ask_workers(const std::vector<std::string>& addresses, const std::vector<std::size_t>& which,
                    const std::string& name, const std::string& worker_sql) {
  Answers a;
  a.frames.resize(which.size());
  a.errors.resize(which.size());
  cluster::for_each_worker(which.size(), [&](std::size_t i) {
    auto frame = cluster::query_worker_frame(addresses[which[i]], name, worker_sql);
    if (!frame) {
      a.errors[i] = frame.error_value();
      return;
    }
    a.frames[i] = std::move(frame).value();
  });
  return a;
}

Result<Frame> merge_answers(std::vector<std::optional<Frame>>& frames, const cluster::DistributedQuery& q) {
  std::vector<Frame> partials;
  for (auto& f : frames)
    if (f && f->total_rows > 0) partials.push_back(std::move(*f));
  frames.clear();
  if (partials.empty()) return empty_frame();
  return cluster::merge_partials(std::move(partials), q);
}

}  // namespace

SORVAN_EXPORT int32_t sorvan_cluster_worker_start(uint16_t port) noexcept {
  Status st = cluster::start_worker(port);
  if (!st) return static_cast<int32_t>(fail<Stage::ClusterWorkerStart>(st.error_value()));
  return 1;
}

SORVAN_EXPORT int32_t sorvan_cluster_worker_stop(void) noexcept {
  cluster::stop_worker();
  return 1;
}

SORVAN_EXPORT int32_t sorvan_cluster_worker_register(const char* name, const sorvan_frame* frame) noexcept {
  auto n = text_arg(name);
  if (!n || !frame) return static_cast<int32_t>(fail<Stage::ClusterArgument>());
  Status st = cluster::register_partition(*n, *frame);
  if (!st) return static_cast<int32_t>(fail<Stage::ClusterWorkerRegister>(st.error_value()));
  return 1;
}

SORVAN_EXPORT sorvan_cluster* sorvan_cluster_connect(const char* nodes_json) noexcept {
  auto text = text_arg(nodes_json);
  if (!text) return fail<Stage::NullArgument>();
  auto c = cluster::parse_nodes(*text);
  if (!c) return fail<Stage::ClusterConnectJson>(c.error_value());
  return new ClusterConnection(std::move(c).value());
}

SORVAN_EXPORT void sorvan_cluster_free(sorvan_cluster* c) noexcept { delete c; }

SORVAN_EXPORT int32_t sorvan_cluster_ping(const sorvan_cluster* c) noexcept {
  if (!c) return static_cast<int32_t>(fail<Stage::ClusterArgument>());
  ClusterConnection copy = *c;
  return cluster::ping_workers(copy, false);
}

SORVAN_EXPORT int32_t sorvan_cluster_ping_all(sorvan_cluster* c) noexcept {
  if (!c) return static_cast<int32_t>(fail<Stage::ClusterArgument>());
  return cluster::ping_workers(*c, true);
}

SORVAN_EXPORT int32_t sorvan_cluster_scatter(const sorvan_cluster* c, const char* name,
                                             const sorvan_frame* frame) noexcept {
  auto n = text_arg(name);
  if (!c || !n || !frame) return static_cast<int32_t>(fail<Stage::ClusterArgument>());
  Status st = cluster::scatter(*c, *n, *frame);
  if (!st) return static_cast<int32_t>(fail<Stage::ClusterScatter>(st.error_value()));
  return 1;
}

SORVAN_EXPORT int32_t sorvan_cluster_scatter_resilient(sorvan_cluster* c, const char* name,
                                                       const sorvan_frame* frame) noexcept {
  auto n = text_arg(name);
  if (!c || !n || !frame) return static_cast<int32_t>(fail<Stage::ClusterArgument>());
  Status st = cluster::scatter_resilient(*c, *n, *frame, note_line);
  if (!st) return static_cast<int32_t>(fail<Stage::ClusterScatterResilient>(st.error_value()));
  return 1;
}

SORVAN_EXPORT int32_t sorvan_cluster_checkpoint(const sorvan_cluster* c, const char* path) noexcept {
  auto p = text_arg(path);
  if (!c || !p) return static_cast<int32_t>(fail<Stage::ClusterArgument>());
  Status st = cluster::write_checkpoint(*c, *p);
  if (!st) return static_cast<int32_t>(fail<Stage::ClusterCheckpoint>(st.error_value()));
  return 1;
}

SORVAN_EXPORT sorvan_frame* sorvan_cluster_sql(const sorvan_cluster* c, const char* name, const char* sql) noexcept {
  auto n = text_arg(name);
  auto s = text_arg(sql);
  if (!c || !n || !s) return fail<Stage::NullArgument>();
  if (c->addresses.empty()) return fail<Stage::ClusterSql>(make_error("No workers in cluster"));
  auto q = cluster::plan_distributed(*s);
  if (!q) return fail<Stage::ClusterSql>(q.error_value());
  std::vector<std::size_t> all(c->addresses.size());
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
  Answers a = ask_workers(c->addresses, all, *n, q->worker_sql);
  for (auto& e : a.errors)
    if (e) return fail<Stage::ClusterSql>(*e);
  auto merged = merge_answers(a.frames, *q);
  if (!merged) return fail<Stage::ClusterSql>(merged.error_value());
  return into_handle(std::move(merged).value());
}

SORVAN_EXPORT sorvan_frame* sorvan_cluster_sql_resilient(sorvan_cluster* c, const char* name,
                                                         const char* sql) noexcept {
  auto n = text_arg(name);
  auto s = text_arg(sql);
  if (!c || !n || !s) return fail<Stage::NullArgument>();
  if (c->addresses.empty()) return into_handle(empty_frame());
  auto q = cluster::plan_distributed(*s);
  if (!q) return fail<Stage::ClusterSqlResilient>(q.error_value());
  std::vector<std::size_t> live;
  for (std::size_t k = 0; k < c->addresses.size(); ++k) {
    if (c->down[k]) note_failure<Stage::ClusterWorkerSkipped>(c->addresses[k]);
    else live.push_back(k);
  }
  Answers a = ask_workers(c->addresses, live, *n, q->worker_sql);
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (!a.errors[i]) continue;
    note_failure<Stage::ClusterWorkerFailed>(*a.errors[i], c->addresses[live[i]]);
    c->down[live[i]] = 1;
  }
  auto merged = merge_answers(a.frames, *q);
  if (!merged) return fail<Stage::ClusterSqlResilient>(merged.error_value());
  return into_handle(std::move(merged).value());
}
