// Handing back the resident pages of the program's own code and read-only data.
#pragma once

namespace quorveld {

// Asks the kernel to reclaim the pages of this program's code and read-only data that only
// this process maps (MADV_PAGEOUT): for a long-running process whose start-up ran code it
// will not run again. They are clean copies of the program file, so nothing is lost: a page
// touched later is read back from the file, without read-ahead. Libraries and written pages
// are left alone.
// Returns false when the kernel refused the advice (before Linux 5.4 it does not know it).
bool release_program_pages();

}  // namespace quorveld
