/* Writes one character to standard output and exits with its value. */
#include <stdio.h>
#include <string.h>

int main(void)
{
  char string[5];
  memcpy(string, "tock", sizeof string);

  /* putchar returns the byte written, or EOF if the write failed. */
  return putchar(string[0]);
}
