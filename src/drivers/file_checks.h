// file_checks.h: what the file drivers check about the paths they are given
// before they read or write anything.
#ifndef ZELTAMEND_FILE_CHECKS_H
#define ZELTAMEND_FILE_CHECKS_H

#include <initializer_list>

#include "core/file_for_patch.h"

// Opens an input like zmend_TFileStreamInput_open, but refuses a directory
// (EISDIR, as its first read would fail): a directory's handle may report a
// length no file has, and the diff side sizes its tables from that length.
// Throws message with the system's error when the file cannot be opened.
void open_input_file(zmend_TFileStreamInput* file, const char* path, const char* message);

// Throws "Output file is also an input file." (kOutputIsInput) when outPath
// names a file that is open in one of the inputs (the same file id: device and inode, or volume and file index; so
// another spelling of the path or a hard link counts too). Opening the
// output truncates it, which would destroy the input before it is read. An
// outPath that does not exist yet, or cannot be looked up, is left to the open.
void refuse_output_over_inputs(const char* outPath, std::initializer_list<const zmend_TFileStreamInput*> inputs);

#endif
