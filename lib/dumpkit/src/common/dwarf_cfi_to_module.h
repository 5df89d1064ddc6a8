// Turns the call-frame rules of each frame description entry into one
// module stack-frame entry, with rules in the postfix notation of stack
// frame records (".cfa", ".ra" and the architecture's register names).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/dwarf/call_frame_info.h"
#include "dumpkit/common/module.h"

namespace dumpkit {

class DwarfCFIToModule : public dwarf2reader::CallFrameInfo::Handler {
public:
	// Rules left out are counted, not logged one by one: a library has
	// thousands of entries with the same rule. Summarize() logs one line
	// for everything counted since the reporter was made.
	class Reporter {
	public:
		Reporter(const std::string &file, const std::string &section)
		    : file_(file), section_(section)
		{}
		virtual ~Reporter() = default;
		virtual void UnnamedRegister(size_t offset, int reg);
		virtual void UndefinedNotSupported(
		    size_t offset, const std::string &reg);
		virtual void ExpressionsNotSupported(
		    size_t offset, const std::string &reg);
		void Summarize();

	protected:
		std::string file_, section_;
		size_t undefined_ = 0, expressions_ = 0;
	};

	// DWARF register number to name, per architecture; "" marks a gap.
	class RegisterNames {
	public:
		static std::vector<std::string> I386();
		static std::vector<std::string> X86_64();
		static std::vector<std::string> ARM();
		static std::vector<std::string> ARM64();
		static std::vector<std::string> MIPS();

	private:
		static std::vector<std::string> MakeVector(
		    const char *const *strings, size_t size);
	};

	DwarfCFIToModule(Module *module,
	    const std::vector<std::string> &register_names, Reporter *reporter)
	    : module_(module), register_names_(register_names),
	      reporter_(reporter)
	{}
	~DwarfCFIToModule() override;

	bool Entry(size_t offset, uint64_t address, uint64_t length,
	    uint8_t version, const std::string &augmentation,
	    unsigned return_address) override;
	bool UndefinedRule(uint64_t address, int reg) override;
	bool SameValueRule(uint64_t address, int reg) override;
	bool OffsetRule(
	    uint64_t address, int reg, int base_register, long offset) override;
	bool ValOffsetRule(
	    uint64_t address, int reg, int base_register, long offset) override;
	bool RegisterRule(
	    uint64_t address, int reg, int base_register) override;
	bool ExpressionRule(
	    uint64_t address, int reg, const std::string &expression) override;
	bool ValExpressionRule(
	    uint64_t address, int reg, const std::string &expression) override;
	bool End() override;

private:
	std::string RegisterName(int i);
	bool SimpleExpression(
	    const std::string &expression, std::string *postfix);
	void Record(Module::Address address, int reg, const std::string &rule);

	Module *module_;
	const std::vector<std::string> &register_names_;
	Reporter *reporter_;
	std::unique_ptr<Module::StackFrameEntry> entry_;
	size_t entry_offset_ = 0;
	unsigned return_address_ = 0xffffffffu;
	const std::string cfa_name_ = ".cfa";
	const std::string ra_name_ = ".ra";
};

} // namespace dumpkit
