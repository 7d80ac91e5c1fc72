// The Python interop layer every module uses, one header per concern:
//   py/args.hpp     argument checks that name the argument, caller paths made absolute
//   py/convert.hpp  C++ values to and from Python objects, with Python's semantics
//   py/errors.hpp   OSError from errno, work without the GIL, guards for ordinary errors
//   py/interp.hpp   imports, attribute reads, JSON, records and enums
//   py/text.hpp     text reads like Python's open(path).read()
//   py/process.hpp  child processes with the GIL released, paths handed to tools
//   py/module.hpp   TARNIS_MODULE, the module definition whose failed load keeps its own error
#pragma once
#include "tarnis/py/args.hpp"
#include "tarnis/py/convert.hpp"
#include "tarnis/py/errors.hpp"
#include "tarnis/py/interp.hpp"
#include "tarnis/py/module.hpp"
#include "tarnis/py/process.hpp"
#include "tarnis/py/text.hpp"
