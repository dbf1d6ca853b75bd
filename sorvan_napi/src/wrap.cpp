// Wrapped native objects: class definitions, the factory path, unwrap,
// `free` and the garbage-collection finalizers.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if !defined(SORVAN_NO_MIMALLOC)
#include <mimalloc.h>
#endif

#include "addon.h"
#include "engine/base/parallel.h"
#include "engine/frame/frame.h"
#include "engine/frame/frame_size.h"

namespace sorvan::addon {
namespace {

// One tag per class, so that an object of one addon class is never read as
// the record of another.
const napi_type_tag kTypeTags[kClassCount] = {
    {0x8f3c2a1d5e6b4c70ULL, 0x9a1b2c3d4e5f6071ULL},  // DataFrame
    {0x1e2d3c4b5a697887ULL, 0x0f1e2d3c4b5a6978ULL},  // LazyFrameWrapper
    {0x7766554433221100ULL, 0xffeeddccbbaa9988ULL},  // ClusterHandle
    {0x0123456789abcdefULL, 0xfedcba9876543210ULL},  // LiveQueryHandle
};

void release_frame(void* h) { sorvan_free_manager(static_cast<sorvan_frame*>(h)); }

// The buffers a frame owns, by their allocated capacity, plus the records
// that hold them (block_allocated_bytes). The blocks are summed in parallel:
// a frame of many small blocks has its records spread over memory, and this
// runs on every frame a call returns. A frame of up to a few million rows (a
// couple of thousand blocks, whose records the call that made it has just
// touched) is summed on the calling thread: waking the pool for it costs more
// than the walk.
uint64_t blocks_native_size(const Block* blocks, std::size_t n) {
  uint64_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) bytes += block_allocated_bytes(blocks[i]);
  return bytes;
}

constexpr std::size_t kSizeBlocksPerTask = 512;
constexpr std::size_t kSizeBlocksOnCaller = 2048;

int64_t frame_native_size(const void* h) {
  const auto* f = static_cast<const sorvan_frame*>(h);
  const Block* blocks = f->blocks.data();
  if (f->blocks.size() <= kSizeBlocksOnCaller)
    return static_cast<int64_t>(sizeof(*f) + blocks_native_size(blocks, f->blocks.size()));
  const uint64_t bytes = parallel_reduce(
      f->blocks.size(), kSizeBlocksPerTask, uint64_t{sizeof(*f)},
      [&](std::size_t b, std::size_t e) { return blocks_native_size(blocks + b, e - b); },
      [](uint64_t x, uint64_t y) { return x + y; });
  return static_cast<int64_t>(bytes);
}

// ClusterHandle receives its members (and resources) with its engine part;
// until then its objects never hold anything.
const ClassEntry kClasses[kClassCount] = {
    {"DataFrame", {}, release_frame, frame_native_size},
    {"LazyFrameWrapper", {}, nullptr, nullptr},
    {"ClusterHandle", {}, nullptr, nullptr},
    {"LiveQueryHandle", {}, nullptr, nullptr},
};

// Per environment: the constructor of every class, the native memory not
// yet reported to the JavaScript engine with the hook that reports it (and
// trims the C library's heap), the memory released since the allocators
// were last asked to give pages back, and the records whose handles hold
// native memory (each listed record's `listed_at` is its position), with the
// growth reported and the records listed since they were last checked for
// collected objects.
struct EnvironmentState {
  napi_ref constructors[kClassCount] = {};
  int64_t unreported_bytes = 0;
  napi_threadsafe_function report_hook = nullptr;
  bool report_queued = false;
  bool trim_queued = false;
  int64_t released_bytes = 0;
  std::vector<NativeRecord*> listed;
  int64_t grown_since_check = 0;
  int64_t listed_since_check = 0;
};

void drop_environment_state(napi_env, void* data, void*) { delete static_cast<EnvironmentState*>(data); }

EnvironmentState* environment_state(napi_env env, bool create) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) == napi_ok && data) return static_cast<EnvironmentState*>(data);
  if (!create) return nullptr;
  auto* state = new EnvironmentState();
  if (napi_set_instance_data(env, state, drop_environment_state, nullptr) != napi_ok) {
    delete state;
    return nullptr;
  }
  return state;
}

thread_local bool t_factory_mode = false;

void list_record(EnvironmentState& state, NativeRecord* record) {
  record->listed_at = state.listed.size();
  state.listed.push_back(record);
  ++state.listed_since_check;
}

void unlist_record(EnvironmentState* state, NativeRecord* record) {
  const std::size_t at = std::exchange(record->listed_at, NativeRecord::kNotListed);
  if (!state || at >= state->listed.size() || state->listed[at] != record) return;
  NativeRecord* last = state->listed.back();
  state->listed[at] = last;
  last->listed_at = at;
  state->listed.pop_back();
}

// Takes the handle out of the record, releases it and reports the record's
// size back to 0.
void drop_handle(napi_env env, EnvironmentState* state, NativeRecord* record) {
  void* handle = std::exchange(record->handle, nullptr);
  unlist_record(state, record);
  release_handle(record->cls, handle);
  report_native_size(env, record);
}

void queue_report_hook(EnvironmentState& state) {
  if (!state.report_queued &&
      napi_call_threadsafe_function(state.report_hook, nullptr, napi_tsfn_nonblocking) == napi_ok)
    state.report_queued = true;
}

// Freed frames go back to the allocators' caches, which keep them for reuse.
// Once the objects collected on this thread have released enough, the caches
// give their free pages back to the system, so the process shrinks after the
// objects are collected. An explicit free() keeps the pages cached: a program
// that frees and loads again reuses them.
//
// Frame buffers live in mimalloc, whose thread cache is collected at once
// (a fraction of a millisecond; it keeps the peak of a loop that drops frames
// lower). The C library's heap holds only the frames' small records, and
// trimming it walks the whole heap (milliseconds each time, for no change in
// the peak): it is trimmed once control is back in the event loop, at most
// once per turn, never inside a synchronous loop.
constexpr int64_t kReturnAfterBytes = int64_t{8} << 20;

void note_released_memory(EnvironmentState* state, int64_t bytes) {
  if (!state) return;
  state->released_bytes += bytes;
  if (state->released_bytes < kReturnAfterBytes) return;
  state->released_bytes = 0;
#if !defined(SORVAN_NO_MIMALLOC)
  mi_collect(true);
#endif
#if defined(__GLIBC__)
  if (state->report_hook) {
    queue_report_hook(*state);
    state->trim_queued = state->report_queued;
  }
#endif
}

// Growth waiting for the event loop that is still there when more comes is
// reported at once from this much on, so that a synchronous loop making
// frames is seen by the engine as well. The engine starts collecting once
// the external memory is 64 MB above what it was after its last full
// collection.
constexpr int64_t kReportAtOnceBytes = int64_t{32} << 20;

// Node.js runs the finalizers of collected objects only once control is back
// in the event loop, so collections during a synchronous loop alone release
// no native memory. The weak reference of a collected object is cleared by
// the collection itself, though: whenever growth is reported at once, the
// handles of the listed records whose objects are gone are released here
// (their finalizers find the slots empty later). The check reads every listed
// record, so it runs only once the work done since the last one (the growth,
// and each record listed since counted as kCheckBytesPerNewRecord) is large
// next to the records it reads (kCheckBytesPerListed each): many live frames
// are not read again for every few megabytes of tiny new ones.
constexpr int64_t kCheckBytesPerListed = 1024;
constexpr int64_t kCheckBytesPerNewRecord = 4096;
constexpr std::size_t kCheckRecordsPerScope = 1024;

void release_collected(napi_env env, EnvironmentState& state) {
  const int64_t work = state.grown_since_check + state.listed_since_check * kCheckBytesPerNewRecord;
  if (state.grown_since_check < kReportAtOnceBytes ||
      work < static_cast<int64_t>(state.listed.size()) * kCheckBytesPerListed)
    return;
  state.grown_since_check = 0;
  state.listed_since_check = 0;
  int64_t released = 0;
  std::size_t i = 0;
  while (i < state.listed.size()) {
    // The values of live objects fill the scope; it is closed every so often.
    napi_handle_scope scope = nullptr;
    if (napi_open_handle_scope(env, &scope) != napi_ok) break;
    for (std::size_t read = 0; read < kCheckRecordsPerScope && i < state.listed.size(); ++read) {
      NativeRecord* record = state.listed[i];
      napi_value object = nullptr;
      if (napi_get_reference_value(env, record->object, &object) != napi_ok || object) {
        ++i;
        continue;
      }
      released += record->reported_bytes;
      drop_handle(env, &state, record);  // the last record moves into position i
    }
    napi_close_handle_scope(env, scope);
  }
  note_released_memory(&state, released);
}

// Growth of native memory reaches the JavaScript engine once control is back
// in the event loop, through this hook (an unreferenced thread-safe function,
// so it never keeps the process alive). Each report of growth may start
// garbage-collection work on the spot (milliseconds for a frame of hundreds
// of megabytes); an object freed before the turn ends cancels its report and
// costs none. Nothing is lost by the wait: the finalizers of collected
// objects run on a later turn as well. The same turn trims the C library's
// heap when released memory asked for it.
void report_unreported(napi_env env, napi_value, void* context, void*) {
  if (!env) return;  // the environment is being torn down
  auto* state = static_cast<EnvironmentState*>(context);
  state->report_queued = false;
  const int64_t bytes = std::exchange(state->unreported_bytes, 0);
  int64_t total = 0;
  if (bytes != 0) napi_adjust_external_memory(env, bytes, &total);
#if defined(__GLIBC__)
  if (std::exchange(state->trim_queued, false)) malloc_trim(0);
#endif
}

// The hook goes with its environment, before the finalizers that the
// environment's teardown runs: they find no hook to queue.
void forget_report_hook(napi_env, void* data, void*) {
  auto* state = static_cast<EnvironmentState*>(data);
  state->report_hook = nullptr;
  state->report_queued = false;
  state->trim_queued = false;
}

void make_report_hook(napi_env env, EnvironmentState* state) {
  napi_value name = nullptr;
  if (napi_create_string_utf8(env, "SorvaN native memory", NAPI_AUTO_LENGTH, &name) != napi_ok) return;
  napi_threadsafe_function hook = nullptr;
  if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, state, forget_report_hook, state,
                                      report_unreported, &hook) != napi_ok)
    return;
  napi_unref_threadsafe_function(env, hook);
  state->report_hook = hook;
}

// Growth waits for the hook. Growth still waiting when more comes was not
// freed in the meantime: once it is kReportAtOnceBytes or more, it is
// reported at once (and collected objects are looked for), while the new
// growth waits in turn. So a loop that frees each object before it makes the
// next never reports growth, however large its objects. Growth is reported
// at once as well when the hook cannot be queued. A decrease first cancels
// growth still waiting and reports the rest at once. What the engine holds
// plus what waits is always the sum of the records' reported sizes.
void adjust_native_memory(napi_env env, int64_t change) {
  EnvironmentState* state = environment_state(env, false);
  if (state && change > 0) {
    state->grown_since_check += change;
    if (state->report_hook) {
      const int64_t waiting = state->unreported_bytes;
      state->unreported_bytes += change;
      queue_report_hook(*state);
      if (!state->report_queued) {
        change = std::exchange(state->unreported_bytes, 0);
      } else if (waiting >= kReportAtOnceBytes) {
        state->unreported_bytes = change;
        change = waiting;
      } else {
        return;
      }
    }
  } else if (state && state->report_hook) {
    const int64_t cancelled = std::min(state->unreported_bytes, -change);
    state->unreported_bytes -= cancelled;
    change += cancelled;
  }
  int64_t total = 0;
  if (change != 0) napi_adjust_external_memory(env, change, &total);
  if (state && change > 0) release_collected(env, *state);
}

void finalize_record(napi_env env, void* data, void*) {
  auto* record = static_cast<NativeRecord*>(data);
  const int64_t released = record->reported_bytes;
  EnvironmentState* state = environment_state(env, false);
  drop_handle(env, state, record);
  note_released_memory(state, released);
  if (record->object) napi_delete_reference(env, record->object);
  delete record;
}

std::string class_text(ClassId cls) { return std::string("`") + class_entry(cls).name + "`"; }

}  // namespace

const ClassEntry& class_entry(ClassId id) {
  static const ClassEntry entries[kClassCount] = {
      {kClasses[0].name, dataframe_properties(), kClasses[0].release, kClasses[0].native_size},
      {kClasses[1].name, lazy_frame_properties(), release_lazy_plan, nullptr},
      {kClasses[2].name, cluster_properties(), release_cluster, nullptr},
      {kClasses[3].name, live_query_properties(), release_live_query, nullptr},
  };
  return entries[static_cast<std::size_t>(id)];
}

void release_handle(ClassId cls, void* handle) {
  if (!handle) return;
  if (auto release = class_entry(cls).release) release(handle);
}

bool factory_mode() { return t_factory_mode; }

void report_native_size(napi_env env, NativeRecord* record) {
  auto size_of = class_entry(record->cls).native_size;
  const int64_t now = record->handle && size_of ? size_of(record->handle) : 0;
  const int64_t change = now - record->reported_bytes;
  if (change == 0) return;
  record->reported_bytes = now;
  adjust_native_memory(env, change);
}

napi_status attach_record(napi_env env, napi_value object, ClassId cls, void* handle) {
  napi_status st = napi_type_tag_object(env, object, &kTypeTags[static_cast<std::size_t>(cls)]);
  if (st != napi_ok) return st;
  auto* record = new NativeRecord{cls, handle};
  // Records that hold native memory keep the weak reference napi_wrap returns
  // (deleted by the finalizer), so that a collected object is recognised
  // before its finalizer runs.
  const bool counted = class_entry(cls).native_size != nullptr;
  st = napi_wrap(env, object, record, finalize_record, nullptr, counted ? &record->object : nullptr);
  if (st != napi_ok) {
    delete record;
    return st;
  }
  EnvironmentState* state = environment_state(env, false);
  if (counted && state && handle) list_record(*state, record);
  report_native_size(env, record);
  return napi_ok;
}

napi_value wrap_handle(napi_env env, ClassId cls, void* handle) {
  EnvironmentState* state = environment_state(env, false);
  napi_ref ref = state ? state->constructors[static_cast<std::size_t>(cls)] : nullptr;
  if (!ref) {
    release_handle(cls, handle);
    throw_error(env, napi_invalid_arg, "Constructor of class " + class_text(cls) + " not found");
    return nullptr;
  }
  napi_value ctor = nullptr;
  napi_status st = napi_get_reference_value(env, ref, &ctor);
  if (st != napi_ok || !ctor) {
    release_handle(cls, handle);
    throw_error(env, st == napi_ok ? napi_generic_failure : st,
                "Failed to get constructor reference of class " + class_text(cls));
    return nullptr;
  }
  napi_value object = nullptr;
  t_factory_mode = true;
  st = napi_new_instance(env, ctor, 0, nullptr, &object);
  t_factory_mode = false;
  if (st != napi_ok) {
    release_handle(cls, handle);
    throw_error(env, st, "Failed to construct class " + class_text(cls));
    return nullptr;
  }
  st = attach_record(env, object, cls, handle);
  if (st != napi_ok) {
    release_handle(cls, handle);
    throw_error(env, st, "Failed to wrap native object of class " + class_text(cls));
    return nullptr;
  }
  return object;
}

// Reads the record behind `value` if it carries the tag of `cls`.
static napi_status unwrap_record(napi_env env, napi_value value, ClassId cls, NativeRecord*& out) {
  napi_valuetype type = napi_undefined;
  if (!value || napi_typeof(env, value, &type) != napi_ok) return napi_invalid_arg;
  if (type != napi_object && type != napi_function) return napi_invalid_arg;
  bool tagged = false;
  napi_status st = napi_check_object_type_tag(env, value, &kTypeTags[static_cast<std::size_t>(cls)], &tagged);
  if (st != napi_ok) return st;
  if (!tagged) return napi_invalid_arg;
  void* data = nullptr;
  st = napi_unwrap(env, value, &data);
  if (st != napi_ok) return st;
  if (!data) return napi_invalid_arg;
  out = static_cast<NativeRecord*>(data);
  return napi_ok;
}

NativeRecord* Call::self_record(ClassId cls) const {
  NativeRecord* record = nullptr;
  napi_status st = unwrap_record(env_, self_, cls, record);
  if (st != napi_ok) {
    throw_error(env_, st, "Failed to unwrap exclusive reference of " + class_text(cls) + " type from napi value");
    return nullptr;
  }
  return record;
}

bool Call::frame(std::size_t i, sorvan_frame*& out) const {
  NativeRecord* record = nullptr;
  napi_status st = unwrap_record(env_, argv_[i], ClassId::DataFrame, record);
  if (st != napi_ok) {
    throw_error(env_, st, "Failed to recover `DataFrame` type from napi value");
    return false;
  }
  out = static_cast<sorvan_frame*>(record->handle);
  return true;
}

napi_value no_constructor(napi_env env, napi_callback_info) {
  if (!t_factory_mode) throw_error_code(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

napi_value free_member(napi_env env, napi_callback_info info, ClassId cls) {
  Call c(env, info, 0);
  if (!c.ok()) return nullptr;
  NativeRecord* record = c.self_record(cls);
  if (!record) return nullptr;
  RuntimeScope rt;
  drop_handle(env, environment_state(env, false), record);
  return js_undefined(env);
}

void define_classes(napi_env env, napi_value exports) {
  EnvironmentState* state = environment_state(env, true);
  if (state && !state->report_hook) make_report_hook(env, state);
  for (std::size_t k = 0; k < kClassCount; ++k) {
    const ClassEntry& entry = class_entry(static_cast<ClassId>(k));
    napi_callback ctor = no_constructor;
    // Static members go to the class; instance members are defined on the
    // prototype afterwards as plain functions, so that a member called with a
    // foreign `this` reaches its callback and reports the unwrap error.
    std::vector<napi_property_descriptor> statics, members;
    for (const ClassProperty& p : entry.properties) {
      if (p.kind == PropertyKind::Constructor) {
        ctor = p.callback;
        continue;
      }
      napi_property_descriptor d{};
      d.utf8name = p.name;
      d.attributes = attributes_of(p.kind);
      if (p.kind == PropertyKind::Getter) {
        d.getter = p.callback;
      } else if (p.kind == PropertyKind::Static) {
        d.method = p.callback;
      } else {
        // A named function, so stack traces and inspection show the member.
        napi_status fst = napi_create_function(env, p.name, NAPI_AUTO_LENGTH, p.callback, nullptr, &d.value);
        if (fst != napi_ok) {
          throw_error(env, fst, std::string("Failed to define class `") + entry.name + "`");
          continue;
        }
      }
      (p.kind == PropertyKind::Static ? statics : members).push_back(d);
    }
    const std::string failure = std::string("Failed to define class `") + entry.name + "`";
    napi_value cls = nullptr;
    napi_status st = napi_define_class(env, entry.name, NAPI_AUTO_LENGTH, ctor, nullptr, statics.size(),
                                       statics.data(), &cls);
    if (st != napi_ok) {
      throw_error(env, st, failure);
      continue;
    }
    if (!members.empty()) {
      napi_value proto = nullptr;
      st = napi_get_named_property(env, cls, "prototype", &proto);
      if (st == napi_ok) st = napi_define_properties(env, proto, members.size(), members.data());
      if (st != napi_ok) {
        throw_error(env, st, failure);
        continue;
      }
    }
    napi_ref ref = nullptr;
    st = napi_create_reference(env, cls, 1, &ref);
    if (st != napi_ok) {
      throw_error(env, st, failure);
      continue;
    }
    if (state) state->constructors[k] = ref;
    st = napi_set_named_property(env, exports, entry.name, cls);
    if (st != napi_ok) throw_error(env, st, failure);
  }
}

}  // namespace sorvan::addon
