// Artifacts and hand-offs: SHA-256 digests of files, computed in C++ without the GIL.
#include <optional>
#include <string>

#include "brissom.hpp"
#include "tarnis/clock.hpp"
#include "tarnis/py.hpp"
#include "tarnis/sha256.hpp"

namespace tarnis::brissom {

namespace {

std::string file_digest(const std::string& path) {
  // Streamed: an artifact of any size hashes in constant memory; a FIFO or device is refused.
  return py::without_gil([&] { return sha256_file_hex(path); });
}

}  // namespace

nb::object artifact_from_file(nb::handle cls, nb::handle path, nb::handle producer, nb::handle artifact_type,
                              nb::kwargs metadata) {
  py::require_str(producer, "producer");
  py::require_str(artifact_type, "artifact_type");
  // Only path objects are taken: plain text has no read_bytes and fails the same way.
  (void)nb::getattr(path, "read_bytes");
  std::string digest = file_digest(py::fspath(path));
  nb::dict meta;
  for (auto [k, v] : metadata) meta[k] = v;
  return cls(nb::str(path), digest, producer, artifact_type, meta);
}

bool artifact_verify_integrity(nb::handle self) {
  std::string digest = file_digest(py::fspath(py::make_path(self.attr("path"))));
  nb::object recorded = self.attr("sha256");
  // A recorded value UTF-8 cannot carry (a lone surrogate) is no digest: it simply does not match.
  std::optional<std::string> text = PyUnicode_CheckExact(recorded.ptr()) ? py::utf8_if_text(recorded) : std::nullopt;
  return text && *text == digest;
}

void handoff_post_init(nb::handle self) {
  nb::object ts = self.attr("timestamp");
  if (ts.is_none() || ts.equal(nb::int_(0))) self.attr("timestamp") = nb::float_(clock::wall_seconds());
  nb::object artifact = self.attr("artifact");
  nb::object path = py::make_path(artifact.attr("path"));
  if (py::truthy(path.attr("is_file")())) self.attr("verified") = artifact.attr("verify_integrity")();
}

}  // namespace tarnis::brissom
