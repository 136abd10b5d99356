// The least a program can do and still replace a file honestly: read it, write
// the new content to a new file no one else has, sync that, rename it over the
// old name and sync the directory, so that the name means the old file or the
// whole new one whatever happens. Works on 3rdparty.dat in the current
// directory; writes back what it read.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(void) {
  static char buffer[256 * 1024];
  const int list = open("3rdparty.dat", O_RDONLY);
  const int copy = open("3rdparty.dat.new", O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (list < 0 || copy < 0) return 1;
  for (ssize_t got; (got = read(list, buffer, sizeof buffer)) != 0;) {
    if (got < 0 || write(copy, buffer, (size_t)got) != got) return 1;
  }
  if (fsync(copy) != 0 || close(copy) != 0) return 1;
  close(list);
  if (rename("3rdparty.dat.new", "3rdparty.dat") != 0) return 1;
  const int directory = open(".", O_RDONLY | O_DIRECTORY);
  return directory < 0 || fsync(directory) != 0;
}
