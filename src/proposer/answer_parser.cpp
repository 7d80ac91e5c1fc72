// The model answer parser. Fail-closed: one defect anywhere discards the whole answer, so the
// host never mistakes a half-read answer for a complete one.
#include <algorithm>
#include <cmath>

#include "proposer.hpp"
#include "tarnis/py.hpp"
#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"

namespace tarnis::proposer {

namespace {

const char* const kClassValues[] = {"parameterization", "structural", "impl_swap"};

// The body of the first fenced block, exactly as a search with kFencedJsonPattern (DOTALL) finds
// it, in linear time.
std::optional<std::string_view> fenced_json_body(std::string_view a) {
  std::vector<text::Fence> f = text::find_fences(a, {"json"}, "\n```", 1);
  if (f.empty()) return std::nullopt;
  return a.substr(f[0].body_begin, f[0].body_end - f[0].body_begin);
}

// The first key whose value is true by truth test; the others are not looked at.
nb::object first_filled(const nb::dict& entry, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    nb::str key(k);
    if (!entry.contains(key)) continue;
    nb::object v = entry[key];
    if (py::truthy(v)) return v;
  }
  return nb::str("");
}

// Text that UTF-8 cannot carry (a lone surrogate from a JSON escape) is no usable text: it could
// never be written to a file or shown to yosys.
bool is_nonblank_text(nb::handle v) {
  std::optional<std::string> t = py::utf8_if_text(v);
  return t && !text::strip(*t).empty();
}

// float(value), or -1.0 when the value does not read as a number. Text follows float()'s own
// rules; NaN, the infinities and values too large for a float count as unreadable, which keeps
// the sort well defined and no claim ahead of every finite one.
double claim_value(nb::handle v) {
  if (PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) {
    PyObject* f = PyNumber_Float(v.ptr());
    if (!f) {
      PyErr_Clear();
      return -1.0;
    }
    double d = PyFloat_AsDouble(f);
    Py_DECREF(f);
    if (!std::isfinite(d)) return -1.0;
    return d;
  }
  return -1.0;
}

nb::object list_or_null(nb::handle data, const char* key) {
  if (!PyDict_Check(data.ptr())) return nb::none();
  nb::object v = nb::borrow<nb::dict>(data).attr("get")(key);
  if (PyList_Check(v.ptr()) && PyList_GET_SIZE(v.ptr()) > 0) return v;
  return nb::none();
}

std::pair<nb::list, std::string> fail(std::string why) { return {nb::list(), "parse_failure: " + why}; }

// The JSON text of an answer: the first fenced json block, else the span from the first "{" to
// the last "}"; nullopt when there is neither.
std::optional<std::string> answer_json_text(const std::string& answer) {
  std::string json_text;
  std::optional<std::string_view> body;
  {
    nb::gil_scoped_release release;  // pure text work on an answer of any size
    body = fenced_json_body(answer);
    if (body) json_text = text::strip(*body);
  }
  if (body) return json_text;
  size_t open = answer.find('{');
  size_t close = answer.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close <= open) return std::nullopt;
  return answer.substr(open, close - open + 1);
}

// The proposal entries of the decoded answer: the first non-empty list under "proposals",
// "changes" or "optimizations", the answer itself when it is a non-empty list, or the answer as
// the only entry when it is an object holding a gate; None when there are none.
nb::object proposal_items(nb::handle data) {
  nb::object items = list_or_null(data, "proposals");
  if (items.is_none()) items = list_or_null(data, "changes");
  if (items.is_none()) items = list_or_null(data, "optimizations");
  if (items.is_none() && PyList_Check(data.ptr()) && PyList_GET_SIZE(data.ptr()) > 0) items = nb::borrow(data);
  if (items.is_none() && PyDict_Check(data.ptr())) {
    nb::dict d = nb::borrow<nb::dict>(data);
    for (const char* k : {"gate_sv", "code", "optimized_code", "sv"}) {
      if (d.contains(k)) {
        nb::list one;
        one.append(data);
        items = one;
        break;
      }
    }
  }
  return items;
}

struct Parsed {
  double claim;
  nb::object record;
};

// What every entry is read against.
struct EntryContext {
  nb::object proposal_t;  // TransformationProposal
  nb::object class_t;     // TransformationClass
  nb::str asked;          // the target module
  nb::str asked_gate;     // the target module + "_gate"
};

// One entry as a proposal record in `out`, or the defect that discards the whole answer.
std::optional<std::string> parse_entry(nb::handle raw, const std::string& idx, const EntryContext& ctx,
                                       std::vector<Parsed>& out) {
  if (!PyDict_Check(raw.ptr())) return "proposal " + idx + " not an object";
  nb::dict entry = nb::borrow<nb::dict>(raw);

  // A class outside the three values (a list or a map included) is no defect.
  nb::object cls = first_filled(entry, {"transformation_class", "type", "class"});
  std::string cls_text = "structural";
  if (std::optional<std::string> c = py::utf8_if_text(cls)) {
    for (const char* v : kClassValues)
      if (*c == v) cls_text = *c;
  }

  nb::object gate = first_filled(entry, {"gate_sv", "code", "optimized_code", "sv"});
  if (!is_nonblank_text(gate))
    return "proposal " + idx + " missing/empty gate_sv (tried gate_sv/code/optimized_code/sv)";

  nb::object rationale = first_filled(entry, {"rationale", "description", "reason", "detail"});
  if (!is_nonblank_text(rationale))
    return "proposal " + idx + " missing/empty rationale (tried rationale/description/reason/detail)";

  double claim = -1.0;
  for (const char* k : {"claimed_area_delta_pct", "area_delta_pct", "area_reduction", "estimated_reduction"}) {
    nb::str key(k);
    if (entry.contains(key) && !entry[key].is_none()) {
      claim = claim_value(entry[key]);
      break;
    }
  }

  // A target that is not text (a list or a map included) is a mismatch like any other.
  nb::object target = entry.attr("get")("target_module", ctx.asked);
  bool target_ok = PyUnicode_Check(target.ptr()) && (target.equal(ctx.asked) || target.equal(ctx.asked_gate));
  if (!target_ok)
    return "proposal " + idx + " target_module " + py::repr_of(target) + " != asked " + py::repr_of(ctx.asked);

  nb::object description = first_filled(entry, {"transformation_description", "description"});
  if (!py::truthy(description)) description = rationale;

  nb::list invariants;
  nb::object inv = entry.attr("get")("proof_invariants", nb::list());
  if (PyList_Check(inv.ptr())) {
    for (nb::handle item : nb::borrow<nb::list>(inv))
      if (is_nonblank_text(item)) invariants.append(item);
  }

  // Joined as Python text: the description may be any JSON value, its str() any text.
  nb::object full_rationale = nb::str(description) + nb::str("\n\n") + rationale;
  nb::object record =
      ctx.proposal_t(ctx.class_t(cls_text), gate, full_rationale, claim, ctx.asked, nb::tuple(invariants));
  out.push_back({claim, record});
  return std::nullopt;
}

}  // namespace

std::pair<nb::list, std::string> parse_proposer_response(nb::handle module, const std::string& answer,
                                                         const std::string& target_module) {
  std::optional<std::string> json_text = answer_json_text(answer);
  if (!json_text) return fail("no fenced JSON block and no bare JSON object found");

  nb::object data;
  try {
    data = py::json_loads_strict(*json_text);
  } catch (nb::python_error& e) {
    // Nesting deep enough to exhaust the decoder's recursion is a defect of the answer too.
    if (e.matches(PyExc_RecursionError)) return fail("JSON decode nesting too deep");
    if (!e.matches(py::import("json").attr("JSONDecodeError"))) throw;
    return fail("JSON decode " + py::str_of(e.value()));
  }

  nb::object items = proposal_items(data);
  if (items.is_none()) return fail("no proposals list (tried proposals/changes/optimizations keys)");

  EntryContext ctx{module.attr("TransformationProposal"), module.attr("TransformationClass"),
                   py::to_str(target_module), py::to_str(target_module + "_gate")};
  std::vector<Parsed> parsed;
  size_t index = 0;
  for (nb::handle raw : nb::borrow<nb::list>(items))
    if (std::optional<std::string> defect = parse_entry(raw, std::to_string(index++), ctx, parsed))
      return fail(*defect);

  std::stable_sort(parsed.begin(), parsed.end(), [](const Parsed& a, const Parsed& b) { return a.claim < b.claim; });
  nb::list out;
  for (const Parsed& p : parsed) out.append(p.record);
  return {out, "ok"};
}

nb::object proposer_tool() {
  static const char* const kTool = R"({
  "type": "function",
  "function": {
    "name": "submit_proposals",
    "description": "Submit area-optimization proposals for the target RTL block.",
    "parameters": {
      "type": "object",
      "properties": {
        "proposals": {
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "transformation_class": {"type": "string", "enum": ["parameterization", "structural", "impl_swap"]},
              "gate_sv": {"type": "string"},
              "rationale": {"type": "string"},
              "transformation_description": {"type": "string"},
              "claimed_area_delta_pct": {"type": "number"},
              "target_module": {"type": "string"},
              "proof_invariants": {"type": "array", "items": {"type": "string"}}
            },
            "required": ["transformation_class", "gate_sv", "rationale", "transformation_description",
                         "claimed_area_delta_pct", "target_module"]
          }
        }
      },
      "required": ["proposals"]
    }
  }
})";
  return py::json_loads(kTool);
}

}  // namespace tarnis::proposer
