#pragma once
// The stream objects of stream_graph and stream_resume. Include <Python.h> first.
#include <memory>

#include "python/frame.hpp"

namespace velmora::python {

// Makes the stream type and the helpers of its asynchronous iteration; once, when the module
// is executed. False with an exception set when that fails.
bool init_stream_type(PyObject* module);

// Starts a prepared run on a thread of its own and returns the stream of its events. Takes the
// functions over: the stream keeps them for as long as the run may call them.
PyObject* start_stream(sdk::PreparedRun prepared, std::unique_ptr<PyFunctions> functions);

}  // namespace velmora::python
