// The stream of a run's events, as Python iterates it: the run goes on a thread of its own and
// hands each event, as JSON text, through a bounded buffer; the consumer takes what is there.
//
// Back-pressure: a run whose consumer reads slowly waits when the buffer is full, so memory stays
// bounded. Ending early (break, close(), the object collected, the consuming task cancelled)
// marks the stream cancelled: the run stops at its next look (its thread's interrupt check, or at
// once when it is waiting for room), which closes its HTTP transfers, and the thread is joined
// before the call that ended it returns.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/stream.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace velmora::python {

namespace {

// How much the buffer holds before the run waits for the consumer.
constexpr std::size_t kMaxItems = 1024;
constexpr std::size_t kMaxBytes = std::size_t{4} << 20;
// How often a cancelled run looks, and how often a waiting consumer looks for Ctrl-C.
constexpr std::chrono::milliseconds kCancelCheckPeriod{10};
constexpr std::chrono::milliseconds kConsumerCheckPeriod{100};

// The helpers of asynchronous iteration, written in Python: made once by init_stream_type.
PyObject* g_anext = nullptr;  // async def _anext(stream)
PyObject* g_wake = nullptr;   // def _wake(future)

constexpr const char* kAsyncHelpers = R"PY(
def _wake(future):
    if not future.done():
        future.set_result(None)

async def _anext(stream):
    import asyncio
    loop = asyncio.get_running_loop()
    while True:
        item = stream._poll()
        if item is not None:
            return item
        waiter = loop.create_future()
        stream._wait(loop, waiter)
        try:
            await waiter
        except BaseException:
            stream.close()
            raise
)PY";

// What the run thread and the consumer share. The mutex guards everything but the Python
// references, which are touched only with the interpreter lock held.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> items;
  std::size_t bytes = 0;
  bool finished = false;   // the run thread has ended; `outcome` says how
  bool cancelled = false;  // the consumer has gone; the run stops
  Outcome outcome;
  // An asynchronous consumer waiting for the next item: its loop and future.
  PyObject* waiter_loop = nullptr;
  PyObject* waiter_future = nullptr;

  // Takes the waiter, if any, to wake it. Needs the mutex.
  std::pair<PyObject*, PyObject*> take_waiter() {
    return {std::exchange(waiter_loop, nullptr), std::exchange(waiter_future, nullptr)};
  }
};

// Wakes an asynchronous consumer from any thread: its loop runs _wake(future) soon.
void wake(std::pair<PyObject*, PyObject*> waiter) {
  if (!waiter.first || interpreter_finishing()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* done = PyObject_CallMethod(waiter.first, "call_soon_threadsafe", "OO", g_wake, waiter.second);
  if (!done) PyErr_Clear();  // the loop is closed: nobody waits any more
  Py_XDECREF(done);
  Py_DECREF(waiter.first);
  Py_DECREF(waiter.second);
  PyGILState_Release(gil);
}

// The run's end of the channel: each event waits for room, and gives up when the consumer left.
void push(Channel& ch, std::string item) {
  std::pair<PyObject*, PyObject*> waiter;
  {
    std::unique_lock lock(ch.mutex);
    ch.changed.wait(lock, [&] {
      return ch.cancelled || ch.items.empty() ||
             (ch.items.size() < kMaxItems && ch.bytes + item.size() <= kMaxBytes);
    });
    if (ch.cancelled) throw async::Interrupted{};
    ch.bytes += item.size();
    ch.items.push_back(std::move(item));
    waiter = ch.take_waiter();
  }
  ch.changed.notify_all();
  wake(waiter);
}

void finish(Channel& ch, Outcome outcome) {
  std::pair<PyObject*, PyObject*> waiter;
  {
    std::lock_guard lock(ch.mutex);
    ch.finished = true;
    ch.outcome = std::move(outcome);
    waiter = ch.take_waiter();
  }
  ch.changed.notify_all();
  wake(waiter);
}

void run_stream(std::shared_ptr<Channel> ch, sdk::PreparedRun prepared) {
  Outcome out;
  {
    async::InterruptCheck check(
        [ch] {
          std::lock_guard lock(ch->mutex);
          return ch->cancelled;
        },
        kCancelCheckPeriod);
    sdk::EventSink sink = [ch](std::string event) { push(*ch, std::move(event)); };
    out = capture_outcome(
        [&]() -> OpResult {
          OpResult result = std::move(prepared).run(&sink);
          if (!result) return result;
          push(*ch, "{\"kind\":\"RunResult\",\"result\":" + *result + "}");
          return std::string();  // the result went out as the stream's last item
        },
        check);
  }
  finish(*ch, std::move(out));
}

struct StreamObject {
  PyObject_HEAD
  std::shared_ptr<Channel> channel;
  std::thread* thread;
  PyFunctions* functions;
  // Items already taken from the channel, as str objects, oldest first.
  std::deque<PyObject*>* taken;
  bool done;  // the end (or its error) has been reported
};

PyTypeObject* g_stream_type = nullptr;

// Streams whose run thread may still be going, so that the interpreter can stop them before it
// shuts down (a run thread that asks for the lock after that would be ended mid-run). Touched with
// the interpreter lock held.
std::vector<StreamObject*> g_live;

// Cancels the run and waits for its thread, letting go of the interpreter lock meanwhile (the run
// may need it to call a function or wake a waiter). Idempotent.
void stop(StreamObject* self) {
  if (self->channel) {
    std::pair<PyObject*, PyObject*> waiter;
    {
      std::lock_guard lock(self->channel->mutex);
      self->channel->cancelled = true;
      waiter = self->channel->take_waiter();
    }
    self->channel->changed.notify_all();
    Py_XDECREF(waiter.first);
    Py_XDECREF(waiter.second);
  }
  if (self->thread) {
    std::erase(g_live, self);
    if (self->thread->joinable()) {
      Py_BEGIN_ALLOW_THREADS self->thread->join();
      Py_END_ALLOW_THREADS
    }
    delete self->thread;
    self->thread = nullptr;
  }
  if (self->taken) {
    for (PyObject* item : *self->taken) Py_DECREF(item);
    self->taken->clear();
  }
}

// Moves what the channel holds into `taken`; true when there was anything. Needs the lock held
// and the channel's mutex not.
bool take(StreamObject* self) {
  std::deque<std::string> items;
  {
    std::lock_guard lock(self->channel->mutex);
    items.swap(self->channel->items);
    self->channel->bytes = 0;
  }
  if (items.empty()) return false;
  self->channel->changed.notify_all();
  for (auto& item : items) {
    PyObject* text = PyUnicode_DecodeUTF8(item.data(), static_cast<Py_ssize_t>(item.size()), "replace");
    if (!text) return false;
    self->taken->push_back(text);
  }
  return true;
}

// The end of the stream: nothing (StopIteration or StopAsyncIteration, set by the caller) after a
// completed run, else the run's error raised as run_graph raises it.
PyObject* end(StreamObject* self) {
  Outcome outcome = [&] {
    std::lock_guard lock(self->channel->mutex);
    return self->channel->outcome;
  }();
  const bool first = !self->done;
  self->done = true;
  stop(self);
  // A completed run's end is the end of the iteration; the caller sets it.
  if (!first || outcome.kind == Outcome::Kind::Result) return nullptr;
  return to_python(std::move(outcome), self->functions);
}

PyObject* pop(StreamObject* self) {
  PyObject* item = self->taken->front();
  self->taken->pop_front();
  return item;
}

bool finished(StreamObject* self) {
  std::lock_guard lock(self->channel->mutex);
  return self->channel->finished && self->channel->items.empty();
}

// Blocks (without the lock) until the channel has items or the run has ended; false with
// KeyboardInterrupt set when Ctrl-C came meanwhile (the run is then cancelled).
bool wait_for_items(StreamObject* self) {
  const bool signals = on_signal_thread();
  for (;;) {
    bool ready;
    Py_BEGIN_ALLOW_THREADS {
      std::unique_lock lock(self->channel->mutex);
      ready = self->channel->changed.wait_for(lock, kConsumerCheckPeriod, [&] {
        return !self->channel->items.empty() || self->channel->finished;
      });
    }
    Py_END_ALLOW_THREADS
    if (ready) return true;
    if (signals && PyErr_CheckSignals() != 0) {
      self->done = true;
      stop(self);
      return false;
    }
  }
}

PyObject* stream_next(PyObject* obj) {
  auto* self = reinterpret_cast<StreamObject*>(obj);
  if (self->done) return nullptr;
  for (;;) {
    if (!self->taken->empty()) return pop(self);
    if (take(self)) continue;
    if (PyErr_Occurred()) return nullptr;
    if (finished(self)) return end(self);
    if (!wait_for_items(self)) return nullptr;
  }
}

// For the asynchronous iteration: the next item, None when there is none yet, or the end
// (StopAsyncIteration, or the run's error).
PyObject* stream_poll(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<StreamObject*>(obj);
  if (self->done) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return nullptr;
  }
  if (self->taken->empty() && !take(self) && PyErr_Occurred()) return nullptr;
  if (!self->taken->empty()) return pop(self);
  if (finished(self)) {
    PyObject* raised = end(self);
    if (!raised && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopAsyncIteration);
    return raised;
  }
  Py_RETURN_NONE;
}

// Registers an asynchronous consumer's future, woken when an item arrives or the run ends (at once
// when that has already happened).
PyObject* stream_wait(PyObject* obj, PyObject* args) {
  auto* self = reinterpret_cast<StreamObject*>(obj);
  PyObject *loop, *future;
  if (!PyArg_ParseTuple(args, "OO:_wait", &loop, &future)) return nullptr;
  bool now;
  std::pair<PyObject*, PyObject*> old;
  {
    std::lock_guard lock(self->channel->mutex);
    now = !self->channel->items.empty() || self->channel->finished || self->done;
    if (!now) {
      old = self->channel->take_waiter();
      Py_INCREF(loop);
      Py_INCREF(future);
      self->channel->waiter_loop = loop;
      self->channel->waiter_future = future;
    }
  }
  Py_XDECREF(old.first);
  Py_XDECREF(old.second);
  if (now) {
    PyObject* done = PyObject_CallOneArg(g_wake, future);
    if (!done) return nullptr;
    Py_DECREF(done);
  }
  Py_RETURN_NONE;
}

PyObject* stream_close(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<StreamObject*>(obj);
  self->done = true;
  stop(self);
  Py_RETURN_NONE;
}

PyObject* stream_iter(PyObject* obj) {
  Py_INCREF(obj);
  return obj;
}

PyObject* stream_anext(PyObject* obj) {
  return PyObject_CallOneArg(g_anext, obj);
}

PyObject* stream_enter(PyObject* obj, PyObject*) {
  Py_INCREF(obj);
  return obj;
}

PyObject* stream_exit(PyObject* obj, PyObject*) {
  return stream_close(obj, nullptr);
}

int stream_traverse(PyObject* obj, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<StreamObject*>(obj);
  if (self->functions) self->functions->visit_held(visit, arg);
  Py_VISIT(Py_TYPE(obj));
  return 0;
}

int stream_clear(PyObject* obj) {
  auto* self = reinterpret_cast<StreamObject*>(obj);
  self->done = true;
  stop(self);
  return 0;
}

void stream_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<StreamObject*>(obj);
  PyObject_GC_UnTrack(obj);
  self->done = true;
  stop(self);
  delete self->functions;
  delete self->taken;
  self->channel.~shared_ptr<Channel>();
  PyTypeObject* type = Py_TYPE(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyMethodDef kStreamMethods[] = {
    {"close", stream_close, METH_NOARGS, "Stop the run (if it is still going) and end the stream."},
    {"_poll", stream_poll, METH_NOARGS, nullptr},
    {"_wait", stream_wait, METH_VARARGS, nullptr},
    {"__enter__", stream_enter, METH_NOARGS, nullptr},
    {"__exit__", stream_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kStreamSlots[] = {
    {Py_tp_doc, const_cast<char*>("The events of a run as it happens, each a JSON str; the last is the RunResult.\n"
                                  "Iterate it with for or async for; close() ends it early.")},
    {Py_tp_iter, reinterpret_cast<void*>(stream_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(stream_next)},
    {Py_am_aiter, reinterpret_cast<void*>(stream_iter)},
    {Py_am_anext, reinterpret_cast<void*>(stream_anext)},
    {Py_tp_methods, kStreamMethods},
    {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {0, nullptr},
};

PyType_Spec kStreamSpec = {
    "velmora.Stream",
    sizeof(StreamObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kStreamSlots,
};

// Registered with atexit: stops every stream still running, while threads may still take the lock.
PyObject* stop_all_streams(PyObject*, PyObject*) {
  while (!g_live.empty()) {
    StreamObject* self = g_live.back();
    self->done = true;
    stop(self);  // takes it off the list
  }
  Py_RETURN_NONE;
}

PyMethodDef kStopAll = {"_stop_streams", stop_all_streams, METH_NOARGS, nullptr};

}  // namespace

bool init_stream_type(PyObject* module) {
  (void)module;
  static bool registered = false;
  if (!registered) {
    PyObject* stop = PyCFunction_New(&kStopAll, nullptr);
    PyObject* atexit = stop ? PyImport_ImportModule("atexit") : nullptr;
    PyObject* done = atexit ? PyObject_CallMethod(atexit, "register", "O", stop) : nullptr;
    Py_XDECREF(done);
    Py_XDECREF(atexit);
    Py_XDECREF(stop);
    if (!done) return false;
    registered = true;
  }
  if (!g_stream_type) {
    g_stream_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kStreamSpec));
    if (!g_stream_type) return false;
  }
  if (!g_anext) {
    PyObject* globals = PyDict_New();
    if (!globals) return false;
    PyObject* builtins = PyEval_GetBuiltins();
    if (PyDict_SetItemString(globals, "__builtins__", builtins) < 0) {
      Py_DECREF(globals);
      return false;
    }
    PyObject* done = PyRun_String(kAsyncHelpers, Py_file_input, globals, globals);
    if (!done) {
      Py_DECREF(globals);
      return false;
    }
    Py_DECREF(done);
    g_anext = PyDict_GetItemString(globals, "_anext");
    g_wake = PyDict_GetItemString(globals, "_wake");
    Py_XINCREF(g_anext);
    Py_XINCREF(g_wake);
    Py_DECREF(globals);
    if (!g_anext || !g_wake) {
      PyErr_SetString(PyExc_RuntimeError, "velmora: the stream helpers could not be made");
      return false;
    }
  }
  return true;
}

PyObject* start_stream(sdk::PreparedRun prepared, std::unique_ptr<PyFunctions> functions) {
  auto* self = PyObject_GC_New(StreamObject, g_stream_type);
  if (!self) return nullptr;
  new (&self->channel) std::shared_ptr<Channel>(std::make_shared<Channel>());
  self->thread = nullptr;
  self->functions = functions.release();
  self->taken = new std::deque<PyObject*>();
  self->done = false;
  try {
    self->thread = new std::thread(run_stream, self->channel, std::move(prepared));
    g_live.push_back(self);
  } catch (const std::exception& e) {
    self->done = true;
    PyErr_SetString(internal_fault_type(), e.what());
    Py_DECREF(self);
    return nullptr;
  }
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace velmora::python
