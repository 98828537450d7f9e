/* Writes one character to standard output and exits with its value. */
#include <stdio.h>
#include <string.h>

int main(void)
{
  char string[5];
  memcpy(string, "tock", sizeof string);

  /* putchar returns the byte written, or EOF if the write failed. The byte
     may only have reached stdout's buffer, so flush it to learn whether it
     was written (a full device, a closed descriptor); exit with EOF, seen
     by the parent as 255, if not. */
  int written = putchar(string[0]);
  if (fflush(stdout) == EOF || ferror(stdout)) {
    return EOF;
  }
  return written;
}
