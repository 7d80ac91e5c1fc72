// Engine verdicts, their fail-closed aggregation and the proof obligations of a result.
//
// The aggregation never compares a verdict word with "PROVED" or "REFUTED" itself: only the
// host's verdict sets decide, so a word neither set holds (an error, a lower-case form) can
// never count as a proof. One proving engine is never enough: "PROVED" needs two active ones.
#include "pentrove.hpp"
#include "tarnis/clock.hpp"
#include "tarnis/py.hpp"
#include "tarnis/verdicts.hpp"
#include "tarnis/text.hpp"

namespace tarnis::pentrove {

using py::Field;

std::string error_detail(const std::string& text) { return text::codepoint_prefix(text, 200); }

// A result with no `detail`, or one whose `detail` is not text, gives an empty string instead of
// an error. Whitespace is stripped before the cut, so leading blanks do not use up the 200
// characters.
std::string engine_reason(nb::handle result) {
  nb::object detail = py::getattr_or(result, "detail", nb::none());
  std::optional<std::string> text = py::utf8_if_text(detail);
  return text ? error_detail(text::strip(*text)) : std::string();
}

// A combinational block returns nothing whatever the other two arguments hold. Otherwise port
// `rst_n` with `active_low` set gives "!rst_n", and port `rst` without it gives "rst".
std::optional<std::string> reset_expression(bool is_combo, const std::string& reset_port, bool active_low) {
  if (is_combo) return std::nullopt;
  return active_low ? "!" + reset_port : reset_port;
}

// The checks run one after another, so when several arguments are bad the error names the first in
// this order. The module names and the clock port are only checked: they are not part of the
// returned struct, and callers go on using their own handles.
CommonArgs check_common_args(nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module,
                             nb::handle clock_port, nb::handle reset_port, nb::handle reset_active_low,
                             nb::handle ebmc_bound, nb::handle ebmc_timeout_sec, nb::handle is_combo, nb::handle deps) {
  CommonArgs a;
  a.gold = py::caller_path(gold_path, "gold_path");
  a.gate = py::caller_path(gate_path, "gate_path");
  py::require_str(gold_module, "gold_module");
  py::require_str(gate_module, "gate_module");
  py::require_str(clock_port, "clock_port");
  a.reset_port = py::require_str(reset_port, "reset_port");
  a.reset_active_low = py::truthy(reset_active_low);
  a.ebmc_bound = py::require_number_as_int(ebmc_bound, "ebmc_bound");
  a.ebmc_timeout_sec = py::require_timeout(ebmc_timeout_sec, "ebmc_timeout_sec");
  a.is_combo = py::truthy(is_combo);
  // None stays None and is not turned into an empty list. The cast gives both branches of the
  // conditional one type.
  a.deps = deps.is_none() ? nb::none() : nb::object(py::caller_paths(py::require_list(deps, "deps"), "deps"));
  return a;
}

namespace {

// A negative result means Python has already set an exception, for example for an unhashable word
// looked up in a set. It is rethrown here, as reading it as "not contained" would leave that
// exception pending.
bool contains(nb::handle container, nb::handle word) {
  int r = PySequence_Contains(container.ptr(), word.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// The match is exact: "skipped" in lower case, or a value that is not a Python string, stays
// active and can therefore block a proof.
bool is_skipped(nb::handle verdict_word) {
  auto text = py::utf8_if_text(verdict_word);
  return PyUnicode_Check(verdict_word.ptr()) && text && *text == kSkipped;
}

// Skipped verdicts are dropped first, and the rest decide. If the host's sets hold just "PROVED"
// and "REFUTED", then PROVED, PROVED, SKIPPED gives PROVED; PROVED, SKIPPED leaves one active
// verdict and gives INCONCLUSIVE; PROVED, REFUTED gives REFUTED; PROVED, PROVED, ERROR gives
// INCONCLUSIVE.
std::string aggregate_of(nb::handle m, nb::handle verdicts) {
  std::vector<nb::object> active;
  for (nb::handle v : verdicts) {
    nb::object word = v.attr("verdict");
    if (!is_skipped(word)) active.push_back(word);
  }
  nb::object proved_set = m.attr("PROVED_VERDICTS");
  bool all_proved = true;
  for (const nb::object& w : active) {
    if (!contains(proved_set, w)) {
      all_proved = false;
      break;
    }
  }
  // With no active verdicts `all_proved` is still true, so the size test is also what keeps an
  // empty or fully skipped list from counting as a proof.
  if (all_proved && active.size() > 1) return verdict::kProved;
  // A single refuting verdict is enough, unlike a proof, and it outweighs any proving ones beside
  // it.
  nb::object refuted_set = m.attr("REFUTED_VERDICTS");
  for (const nb::object& w : active)
    if (contains(refuted_set, w)) return verdict::kRefuted;
  return verdict::kInconclusive;
}


// Skipped engines are listed too, as in "PROVED (a: PROVED, b: PROVED, c: SKIPPED)".
nb::object summary(nb::handle self) {
  nb::list parts;
  for (nb::handle v : self.attr("engine_verdicts"))
    parts.append(nb::str(v.attr("engine")) + nb::str(": ") + nb::str(v.attr("verdict")));
  return nb::str(self.attr("aggregate_verdict")) + nb::str(" (") + nb::str(", ").attr("join")(parts) + nb::str(")");
}

}  // namespace

std::string aggregate_engine_verdicts(nb::handle m, nb::handle verdicts) { return aggregate_of(m, verdicts); }

// Uses the same skip test as the aggregation, so the obligations match the active verdicts one for
// one and in order; engine "ebmc" gets the property name "multi_ebmc". If all were skipped the
// tuple is empty.
nb::tuple build_obligations(nb::handle verdicts) {
  nb::object classify = py::from_import("tarnis.proof_obligation", "classify_obligation");
  nb::list out;
  for (nb::handle v : verdicts) {
    nb::object word = v.attr("verdict");
    if (is_skipped(word)) continue;
    nb::object engine = v.attr("engine");
    nb::object name = nb::str("multi_") + nb::str(engine);
    out.append(classify(nb::arg("property_name") = name, nb::arg("engine_verdict") = word,
                        nb::arg("engine_name") = engine));
  }
  return nb::tuple(out);
}

nb::object engine_verdict(nb::handle m, const std::string& engine, const std::string& verdict, nb::handle detail,
                          double elapsed_sec) {
  // Passed by position, so this order must stay that of the fields declared in make_records.
  return m.attr("EngineVerdict")(py::to_str(engine), py::to_str(verdict), detail, nb::float_(elapsed_sec));
}

// The aggregate is stored as given, not checked against the verdicts. A list of verdicts is copied
// into a tuple, so later changes to that list do not reach the record.
nb::object pentrove_result(nb::handle m, nb::handle verdicts, const std::string& aggregate, bool is_combo, nb::handle obligations) {
  return m.attr("PentroveResult")(nb::arg("engine_verdicts") = nb::tuple(nb::borrow(verdicts)),
                                       nb::arg("aggregate_verdict") = nb::str(aggregate.c_str()),
                                       nb::arg("is_combo") = nb::bool_(is_combo),
                                       nb::arg("obligations") = obligations);
}

void make_records(nb::module_& m) {
  nb::object ev = py::make_record(m, "EngineVerdict",
                                  {Field::required("engine", "str"), Field::required("verdict", "str"),
                                   Field::with_default("detail", "str", nb::str("")),
                                   Field::with_default("elapsed_sec", "float", nb::float_(0.0))},
                                  /*frozen=*/true);
  ev.attr("__doc__") = "One engine's independent verdict.";

  nb::object property = py::import("builtins").attr("property");
  nb::dict ns;
  // The method reads the host's verdict sets from this module (kept alive by the method).
  nb::object module = nb::borrow(m);
  // Recomputed at each access from the module's current sets, so replacing a set can change this
  // answer while the stored `aggregate_verdict` stays as it was.
  auto all_proved = [module](nb::handle self) {
    return aggregate_of(module, self.attr("engine_verdicts")) == verdict::kProved;
  };
  // Methods (not plain functions) under the properties, so the stub reads them as attributes.
  ns["all_proved"] = property(py::method(all_proved, nb::sig("def all_proved(self) -> bool"),
                                         "Whether the engine verdicts aggregate to PROVED (recomputed)."));
  ns["summary"] = property(py::method(&summary, nb::sig("def summary(self) -> str"),
                                      "The stored aggregate followed by every engine and its verdict."));
  nb::object res = py::make_record(m, "PentroveResult",
                                   {Field::required("engine_verdicts", "tuple[EngineVerdict, ...]"),
                                    Field::required("aggregate_verdict", "str"),
                                    Field::with_default("is_combo", "bool", nb::bool_(false)),
                                    Field::with_default("obligations", "tuple[object, ...]", nb::tuple())},
                                   /*frozen=*/true, ns);
  res.attr("__doc__") = "Aggregate result from all verification engines.";
}

}  // namespace tarnis::pentrove
