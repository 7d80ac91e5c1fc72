// The agent's free-text answer read by three routes: fenced Verilog blocks (generative mode),
// JSON answer objects (whole gates or line patches against the gold text), and in line-patch
// mode a fenced-block fallback. Only JSON syntax, value and missing-key errors drop a candidate;
// every other defect ends the parse, so a malformed answer never becomes a half-read proposal.
#include <algorithm>
#include <cmath>

#include "tarnis/py.hpp"
#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"
#include "tarnis/verilog_text.hpp"
#include "wembrol.hpp"

namespace tarnis::wembrol {

namespace {

std::vector<std::string> fenced_blocks(std::string_view response, size_t limit = static_cast<size_t>(-1)) {
  std::vector<std::string> out;
  for (const text::Fence& f : text::find_fences(response, {"verilog", "systemverilog", "sv"}, "```", limit))
    out.emplace_back(response.substr(f.body_begin, f.body_end - f.body_begin));
  return out;
}

// How many items lst[:n] keeps.
size_t slice_count(size_t size, long long n) {
  if (n >= 0) return std::min<size_t>(size, static_cast<size_t>(n));
  long long keep = static_cast<long long>(size) + n;
  return keep > 0 ? static_cast<size_t>(keep) : 0;
}

nb::dict proposal_map(nb::handle gate, nb::handle cls, nb::handle delta, nb::handle rationale) {
  nb::dict d;
  d["gate_sv"] = gate;
  d["transformation_class"] = cls;
  d["claimed_area_delta_pct"] = delta;
  d["rationale"] = rationale;
  return d;
}

// float(value) as Python reads it: text as a decimal number (ValueError otherwise), numbers and
// booleans by value, anything else a TypeError. A value that is no finite number ("nan", "-inf",
// 1e999) is a ValueError too: callers rank proposals by this claim, and NaN or an infinity would
// put one first or make the order meaningless.
nb::object as_float(nb::handle v) {
  nb::object f = py::import("builtins").attr("float")(v);
  if (!std::isfinite(PyFloat_AsDouble(f.ptr()))) {
    // A Python error, so the candidate loop drops it like any other value error.
    PyErr_SetString(PyExc_ValueError, "claimed_area_delta_pct must be a finite number");
    throw nb::python_error();
  }
  return f;
}

// A slice index as list slicing takes it: None, or anything with __index__ (clamped like
// CPython does); a float or a text is a TypeError.
std::optional<Py_ssize_t> slice_index(nb::handle v) {
  if (v.is_none()) return std::nullopt;
  if (!PyIndex_Check(v.ptr()))
    throw nb::type_error("slice indices must be integers or None or have an __index__ method");
  Py_ssize_t i = PyNumber_AsSsize_t(v.ptr(), nullptr);
  if (i == -1 && PyErr_Occurred()) throw nb::python_error();
  return i;
}

// CPython's slice adjustment for step 1.
size_t adjust(std::optional<Py_ssize_t> idx, size_t len, size_t if_none) {
  if (!idx) return if_none;
  Py_ssize_t n = static_cast<Py_ssize_t>(len);
  Py_ssize_t i = *idx;
  if (i < 0) {
    i += n;
    if (i < 0) i = 0;
  } else if (i > n) {
    i = n;
  }
  return static_cast<size_t>(i);
}

// The lines being patched, as a gap buffer: the lines before the edit point in order, those
// after it in reverse. Entries apply bottom-up, so the edit point mostly moves one way and a
// whole answer costs time linear in its lines; a plain vector shifted its tail on every edit,
// quadratic for an answer of many small patches at the top.
class LineBuffer {
 public:
  explicit LineBuffer(std::vector<std::string> lines) : before_(std::move(lines)) {}
  size_t size() const { return before_.size() + after_.size(); }
  // lines[a:b] = repl, for a <= b <= size().
  void replace(size_t a, size_t b, std::vector<std::string> repl) {
    while (before_.size() > a) {
      after_.push_back(std::move(before_.back()));
      before_.pop_back();
    }
    while (before_.size() < a) {
      before_.push_back(std::move(after_.back()));
      after_.pop_back();
    }
    for (size_t n = b - a; n > 0; --n) after_.pop_back();
    for (std::string& line : repl) before_.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    before_.insert(before_.end(), std::make_move_iterator(after_.rbegin()), std::make_move_iterator(after_.rend()));
    after_.clear();
    return std::move(before_);
  }

 private:
  std::vector<std::string> before_, after_;
};

bool is_simple_identifier(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(s[0])) return false;
  for (char c : s)
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '$')) return false;
  return true;
}

}  // namespace

std::vector<std::string> extract_json_objects(std::string_view t) {
  // Byte-wise: the four characters that matter are ASCII and never part of a multi-byte
  // sequence, so skipping "one character" after a backslash may skip one byte of it safely.
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = t.size();
  while (i < n) {
    if (t[i] != '{') {
      ++i;
      continue;
    }
    size_t start = i;
    int depth = 1;
    bool in_string = false;
    ++i;
    while (i < n && depth > 0) {
      char c = t[i];
      if (c == '\\' && in_string) {
        i += 2;
        continue;
      }
      if (c == '"') {
        in_string = !in_string;
      } else if (!in_string) {
        if (c == '{') ++depth;
        else if (c == '}') --depth;
      }
      ++i;
    }
    if (depth != 0) break;  // unclosed: nothing after it is found
    std::string_view obj = t.substr(start, i - start);
    if (text::contains(obj, "\"gate_sv\"") || text::contains(obj, "\"patches\"")) out.emplace_back(obj);
  }
  return out;
}

std::string apply_patches(const std::string& gold_sv, nb::handle patches) {
  LineBuffer lines(text::splitlines(gold_sv));
  // Bottom-up by start line, stable, with Python's own ordering (and its errors for values that
  // do not compare).
  nb::object by_start = py::import("operator").attr("methodcaller")("get", "start_line", 0);
  nb::object ordered = py::import("builtins").attr("sorted")(patches, nb::arg("key") = by_start,
                                                              nb::arg("reverse") = true);
  for (nb::handle p : ordered) {
    nb::object start_obj = nb::steal(PyNumber_Subtract(p.attr("get")("start_line", 1).ptr(), nb::int_(1).ptr()));
    if (!start_obj.is_valid()) throw nb::python_error();
    std::optional<Py_ssize_t> start_idx = slice_index(start_obj);
    nb::object end_default = nb::steal(PyNumber_Add(start_obj.ptr(), nb::int_(1).ptr()));
    if (!end_default.is_valid()) throw nb::python_error();
    std::optional<Py_ssize_t> end_idx = slice_index(p.attr("get")("end_line", end_default));
    nb::object content = p.attr("get")("new_content", "");
    if (!PyUnicode_Check(content.ptr())) py::raise_type_error("new_content", "text", content);
    // Text UTF-8 cannot carry (a lone surrogate from a JSON escape) raises UnicodeEncodeError
    // here, a value error: the candidate is dropped.
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(content.ptr(), &size);
    if (!data) throw nb::python_error();
    std::vector<std::string> replacement = text::splitlines(std::string_view(data, static_cast<size_t>(size)));

    size_t len = lines.size();
    size_t a = adjust(start_idx, len, 0);
    size_t b = adjust(end_idx, len, len);
    if (b < a) b = a;
    lines.replace(a, b, std::move(replacement));
  }
  return text::join(lines.take(), "\n");
}

std::string rename_module_header(const std::string& text, const std::string& module_name) {
  // Only a header whose name is exactly this identifier: not a longer name that starts with it,
  // not a mention in a comment, not "endmodule". The pattern is fixed and the name compared as
  // text: a pattern built from a model's name could be too large to compile.
  if (!is_simple_identifier(module_name)) return text;
  static const re::Regex header("(?<![\\w$])module\\s+([A-Za-z_][\\w$]*)");
  std::string blanked = verilog::blank_comments(text);
  for (const re::Match& m : header.finditer(blanked)) {
    if (m.str(1) != module_name) continue;
    std::string out = text;
    out.insert(static_cast<size_t>(m.end()), "_gate");
    return out;
  }
  return text;
}

nb::list parse_proposals(const std::string& response, long long max_proposals, const std::string& gold_for_diff,
                         bool generative) {
  nb::list result;
  if (generative) {
    // A negative count needs the total first; a positive one never looks past its limit.
    std::vector<std::string> blocks =
        max_proposals >= 0 ? fenced_blocks(response, static_cast<size_t>(max_proposals)) : fenced_blocks(response);
    blocks.resize(slice_count(blocks.size(), max_proposals));
    for (const std::string& b : blocks) {
      std::string t = text::strip(b);
      if (text::contains(t, "module ") && text::codepoint_count(t) > 30)
        result.append(proposal_map(py::to_str(t), nb::str("generative"), nb::float_(0.0), nb::str("generated from spec")));
    }
    if (nb::len(result) > 0) return result;
  }

  const bool patch_mode = !gold_for_diff.empty();
  std::vector<std::string> candidates = extract_json_objects(response);
  candidates.resize(slice_count(candidates.size(), max_proposals));
  for (const std::string& cand : candidates) {
    try {
      nb::object parsed = py::json_loads_strict(cand);
      if (!PyDict_Check(parsed.ptr())) continue;
      nb::dict obj = nb::borrow<nb::dict>(parsed);
      if (obj.contains("gate_sv")) {
        nb::object gate = obj["gate_sv"];
        nb::object cls = obj.attr("get")("transformation_class", "generic");
        nb::object delta = as_float(obj.attr("get")("claimed_area_delta_pct", -5.0));
        nb::object rationale = obj.attr("get")("rationale", "");
        result.append(proposal_map(gate, cls, delta, rationale));
      } else if (obj.contains("patches") && patch_mode) {
        nb::object patches = obj["patches"];
        if (!PyList_CheckExact(patches.ptr())) py::raise_type_error("patches", "list", patches);
        std::string patched = apply_patches(gold_for_diff, patches);
        nb::object module_name = obj.attr("get")("_module", "");
        if (py::truthy(module_name)) patched = rename_module_header(patched, py::str_of(module_name));
        nb::object cls = obj.attr("get")("transformation_class", "structural");
        nb::object delta = as_float(obj.attr("get")("claimed_area_delta_pct", -5.0));
        nb::object rationale = obj.attr("get")("rationale", "");
        result.append(proposal_map(py::to_str(patched), cls, delta, rationale));
      }
    } catch (nb::python_error& e) {
      // json.JSONDecodeError and UnicodeError are value errors too.
      if (e.matches(PyExc_ValueError) || e.matches(PyExc_KeyError)) continue;
      throw;
    }
  }

  if (nb::len(result) == 0 && patch_mode) {
    for (const std::string& b : fenced_blocks(response)) {
      if (text::contains(b, "module ") && text::codepoint_count(b) > 50) {
        result.append(proposal_map(py::to_str(text::strip(b)), nb::str("structural"), nb::float_(-5.0),
                                   nb::str("extracted from prose response (code fence fallback)")));
        break;
      }
    }
  }
  return result;
}

}  // namespace tarnis::wembrol
