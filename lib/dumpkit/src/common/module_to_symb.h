// Turning a symbol module read from a debug file into what the symbol-file
// writers take: the SYMB writer's module description, and the text symbol
// form people read and the text loader accepts.
#pragma once

#include <memory>
#include <string>

#include "dumpkit/common/module.h"
#include "dumpkit/common/symb_writer.h"

namespace dumpkit {

// Describes `module` with addresses relative to its load address: one
// function record per address range, its line pieces inside that range, the
// public symbols not at a function entry and the call-frame records. Only files that some line
// names are listed, numbered from 0 in name order.
void ModuleToSymbSource(const Module &module, SymbSource *out);
// The same description, taking the module: each record is freed once it is
// copied out, so the two forms are never held whole at once.
void ModuleToSymbSource(std::unique_ptr<Module> module, SymbSource *out);

// The text symbol file of `source`: MODULE, INFO CODE_ID, FILE, FUNC with
// its lines, PUBLIC, STACK WIN, then every STACK CFI INIT followed by the
// STACK CFI changes inside its range.
std::string TextSymbols(const SymbSource &source);

} // namespace dumpkit
