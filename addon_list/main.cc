// addon-toggle: run in the directory that holds 3rdparty.dat. Arguments are
// ignored: the tool has exactly one job.

#include "addon_list/addon_list_toggle.h"

int main() {
  addon_list::AddonListToggle();
  return 0;
}
