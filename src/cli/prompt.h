#ifndef AVI_RELABEL_CLI_PROMPT_H
#define AVI_RELABEL_CLI_PROMPT_H

/// Shows prompt_text without a line end and waits for one character of input:
/// on a terminal until a line is ended, at the end of input not at all.
void prompt_and_wait();

#endif  // AVI_RELABEL_CLI_PROMPT_H
