/*
 * Builds one Yosys command string that reads and prepares each side in turn, stashing the first
 * before the second is read so same-named modules cannot clash, then copies both renamed tops
 * back.
 */
#include "tarnis/yosys_pair.hpp"

namespace tarnis::yosys_pair {

namespace {

std::string one(const Side& s, const char* as) {
  const std::string stash = std::string(as) + "_d";
  return s.read + "; hierarchy -check -top " + s.module + "; " + s.prepare + "; rename " + s.module + " " + as +
         "; design -stash " + stash;
}

}  // namespace

std::string load_apart(const Side& gold, const Side& gate) {
  return one(gold, kGold) + "; " + one(gate, kGate) + "; design -copy-from " + kGold + "_d -as " + kGold + " " +
         kGold + "; design -copy-from " + kGate + "_d -as " + kGate + " " + kGate;
}

}  // namespace tarnis::yosys_pair
