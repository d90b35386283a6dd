#pragma once
// Names of test-network namespaces, and the clean-up of namespaces left behind by test processes
// that died before their destructors ran (killed by a timeout, interrupted with Ctrl-C).
#include <string>

namespace kivo::test::netns {

// A prefix no other rig of any process can have: "kivo-rig-<pid>-<process start>-<n>-", where n
// counts the rigs of this process.
std::string new_rig_prefix();

// Ends every process inside the namespace, then deletes it. Never fails: a namespace that is
// already gone is fine.
void remove_namespace(const std::string& name);

// Removes the namespaces of rigs whose process has ended. Rigs of live processes, including
// tests running in parallel, are left alone.
void remove_stale_rigs();

}  // namespace kivo::test::netns
