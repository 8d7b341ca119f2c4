// Exit statuses of the front end (the values given to exit).
#pragma once

namespace dyrn {
enum FeStatus : int {
  kExitHelp = 0,
  kExitSignalSetup = 1,
  kExitUsage = -1,
  kExitSocketCreate = -3,
  kExitSocketConnect = -4,
  kExitCommandEnded = -5,
  kExitExec = -7,
  kExitRuntimeStart = -8,
  kExitOutputFile = -10,
  kExitOffsetTable = -12,  // no memory for the I/O trace files' bookkeeping
  kExitHostList = -16,
};
}  // namespace dyrn
