// The function scanner of the source map converter (see js_functions.h).
//
// One pass over the tokens (identifiers, numbers, strings and template
// pieces, regular expressions, punctuation) with a stack of the open
// brackets. An opening parenthesis remembers what a `{` or `=>` after its
// closing one would make of it: the head of a named function or method,
// or the parameters of an arrow function named by the assignment just
// before it. Every change of the innermost named function is recorded as a
// boundary at its position.
//
// TypeScript's types are passed over as if they were not there: the
// annotation after a `:` of a parameter, a return type, a variable or a
// class member, and the type parameters of a generic function, method or
// arrow. The tokens of a type change no state, so that `name: T = () => {}`
// reads as `name = () => {}` and `f(x: T): R {` as `f(x) {`. A `:` that
// closes a `?` of its bracket is a conditional expression's, not a type's.
#include "js_functions.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace {

// Deeper nesting ends the scan: no real program nests this far, and the
// stack stays small on hostile input.
constexpr size_t DEPTH_LIMIT = 1024;
// Longer names (an assignment target, a class) are not names.
constexpr size_t NAME_LIMIT = 256;
// The bytes of names held for one source: a few times the source's own
// size (a class's name repeats in each of its methods' names), within a
// ceiling; further functions go unnamed, so that memory stays in
// proportion to the input whatever the mix of long class names and many
// methods.
constexpr size_t NAMES_BYTES_PER_BYTE = 4;
constexpr size_t NAMES_BYTES_FLOOR = 4096;
constexpr size_t NAMES_BYTES_LIMIT = 16u << 20;

enum tok_kind { T_END, T_IDENT, T_NUM, T_STR, T_REGEX, T_PUNCT };

struct position {
	uint64_t line = 1, column = 1;
	bool
	operator<(const position &o) const
	{
		return line != o.line ? line < o.line : column < o.column;
	}
};

struct token {
	tok_kind kind = T_END;
	std::string_view text;
	position start, end;
	bool newline_before = false;
	bool template_open = false; // ends with `${`
	size_t index = 0;
	bool
	is(std::string_view s) const
	{
		return (kind == T_PUNCT || kind == T_IDENT) && text == s;
	}
};

enum frame_kind { BLOCK, FUNCTION, CLASS, TEMPLATE, PAREN, BRACKET, ARROW };

struct frame {
	frame(frame_kind k, int32_t f) : kind(k), fn(f) {}
	frame_kind kind;
	int32_t fn; // innermost named function inside this frame
	// PAREN: the function a following `{` opens, the arrow a following
	// `=>` makes (-1: none or unnamed), and where it opened.
	int32_t head = -1, arrow = -1;
	position start;
	std::string name;       // CLASS: the class's name
	bool body_seen = false; // ARROW: a token of the body was read
	uint32_t ternary = 0;   // `?` read without their `:`
};

bool
ident_start(unsigned char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
	    c == '$' || c == '\\' || c >= 0x80;
}

bool
ident_part(unsigned char c)
{
	return ident_start(c) || (c >= '0' && c <= '9');
}

// Words after which a `/` starts a regular expression.
bool
operator_word(std::string_view w)
{
	static const std::string_view words[] = {"return", "typeof",
	    "instanceof", "in", "of", "new", "delete", "void", "throw", "case",
	    "do", "else", "yield", "await"};
	return std::find(std::begin(words), std::end(words), w) !=
	    std::end(words);
}

// Words whose parenthesis is no function's parameter list.
bool
control_word(std::string_view w)
{
	static const std::string_view words[] = {"if", "for", "while", "switch",
	    "catch", "with", "return", "typeof", "void", "delete", "await",
	    "yield", "new", "in", "of", "instanceof", "super", "import", "case",
	    "throw", "else", "do", "function", "class"};
	return std::find(std::begin(words), std::end(words), w) !=
	    std::end(words);
}

// Words that start a type and are followed by another part of it.
bool
type_prefix_word(std::string_view w)
{
	static const std::string_view words[] = {"typeof", "keyof", "readonly",
	    "unique", "infer", "new", "asserts", "abstract"};
	return std::find(std::begin(words), std::end(words), w) !=
	    std::end(words);
}

// Words before a class member's name.
bool
member_modifier(std::string_view w)
{
	static const std::string_view words[] = {"public", "private",
	    "protected", "static", "readonly", "abstract", "override",
	    "declare", "async", "get", "set", "accessor"};
	return std::find(std::begin(words), std::end(words), w) !=
	    std::end(words);
}

size_t
count_of(std::string_view s, char c)
{
	return static_cast<size_t>(std::count(s.begin(), s.end(), c));
}

class scanner {
public:
	scanner(const char *text, size_t size)
	    : p_(text), end_(text + size),
	      names_limit_(std::min(NAMES_BYTES_LIMIT,
	          NAMES_BYTES_FLOOR + NAMES_BYTES_PER_BYTE * size))
	{
		if (size >= 2 && text[0] == '#' && text[1] == '!')
			skip_line();
	}

	js_function_map
	run()
	{
		for (;;) {
			token t = next();
			if (t.kind == T_END)
				break;
			if (type_.active ? skip_type(t) : starts_type(t)) {
				// Not there for the rest of the scan: the next
				// token takes this one's place.
				count_ = t.index;
				continue;
			}
			if (!step(t))
				break;
			prev3_ = prev2_;
			prev2_ = prev_;
			prev_ = t;
		}
		if (current() != -1)
			boundary(here_, -1);
		return std::move(out_);
	}

private:
	// ---- the characters ----

	void
	advance()
	{
		unsigned char c = static_cast<unsigned char>(*p_++);
		if (c == '\n' && last_ == '\r') {
			// The second byte of a CRLF: the line already ended.
		} else if (c == '\n' || c == '\r') {
			here_.line++;
			here_.column = 1;
		} else if ((c & 0xC0) != 0x80) {
			// A four-byte sequence is two UTF-16 units.
			here_.column += c >= 0xF0 ? 2 : 1;
		}
		last_ = c;
	}

	int
	peek(size_t ahead = 0) const
	{
		return p_ + ahead < end_ ? static_cast<unsigned char>(p_[ahead])
		                         : -1;
	}

	void
	skip_line()
	{
		while (p_ < end_ && *p_ != '\n' && *p_ != '\r')
			advance();
	}

	// Skips blanks and comments; true when a line ended among them.
	bool
	skip_space()
	{
		bool newline = false;
		while (p_ < end_) {
			int c = peek();
			if (c == '\n' || c == '\r') {
				newline = true;
				advance();
			} else if (c == ' ' || c == '\t' || c == '\f' ||
			    c == '\v') {
				advance();
			} else if (c == '/' && peek(1) == '/') {
				skip_line();
			} else if (c == '/' && peek(1) == '*') {
				advance();
				advance();
				while (p_ < end_ &&
				    !(peek() == '*' && peek(1) == '/')) {
					if (peek() == '\n' || peek() == '\r')
						newline = true;
					advance();
				}
				if (p_ < end_) {
					advance();
					advance();
				}
			} else {
				break;
			}
		}
		return newline;
	}

	// A backslash and the character it escapes.
	void
	skip_escape()
	{
		advance();
		if (p_ < end_)
			advance();
	}

	// A quoted string; an unescaped line end also ends it.
	void
	skip_string(char quote)
	{
		advance();
		while (p_ < end_) {
			int c = peek();
			if (c == '\\') {
				skip_escape();
			} else if (c == quote) {
				advance();
				return;
			} else if (c == '\n' || c == '\r') {
				return;
			} else {
				advance();
			}
		}
	}

	// Template text up to its end, or true at a `${`: the expression
	// there is a frame that the matching `}` closes to go on with the text.
	bool
	skip_template_text()
	{
		while (p_ < end_) {
			int c = peek();
			if (c == '\\') {
				skip_escape();
			} else if (c == '`') {
				advance();
				return false;
			} else if (c == '$' && peek(1) == '{') {
				advance();
				advance();
				return true;
			} else {
				advance();
			}
		}
		return false;
	}

	void
	skip_regex()
	{
		advance();
		bool in_class = false;
		while (p_ < end_) {
			int c = peek();
			if (c == '\n' || c == '\r')
				return;
			advance();
			if (c == '\\') {
				if (p_ < end_ && peek() != '\n' &&
				    peek() != '\r')
					advance();
			} else if (c == '[') {
				in_class = true;
			} else if (c == ']') {
				in_class = false;
			} else if (c == '/' && !in_class) {
				break;
			}
		}
		while (p_ < end_ && ident_part(static_cast<unsigned char>(*p_)))
			advance();
	}

	bool
	regex_allowed() const
	{
		switch (prev_.kind) {
		case T_END:
			return true;
		case T_IDENT:
			return operator_word(prev_.text);
		case T_PUNCT:
			return !(
			    prev_.is(")") || prev_.is("]") || prev_.is("}"));
		default:
			return false;
		}
	}

	token
	next()
	{
		token t;
		t.newline_before = skip_space();
		t.start = here_;
		t.index = count_++;
		const char *begin = p_;
		if (p_ >= end_) {
			t.end = here_;
			return t;
		}
		unsigned char c = static_cast<unsigned char>(*p_);
		if (c == '#' && p_ + 1 < end_ &&
		    ident_start(static_cast<unsigned char>(p_[1]))) {
			advance();
			while (p_ < end_ &&
			    ident_part(static_cast<unsigned char>(*p_)))
				advance();
			t.kind = T_IDENT;
		} else if (ident_start(c)) {
			while (p_ < end_ &&
			    ident_part(static_cast<unsigned char>(*p_)))
				advance();
			t.kind = T_IDENT;
		} else if (c >= '0' && c <= '9') {
			while (p_ < end_ &&
			    (ident_part(static_cast<unsigned char>(*p_)) ||
			        *p_ == '.'))
				advance();
			t.kind = T_NUM;
		} else if (c == '"' || c == '\'') {
			skip_string(static_cast<char>(c));
			t.kind = T_STR;
		} else if (c == '`') {
			advance();
			t.template_open = skip_template_text();
			t.kind = T_STR;
		} else if (c == '/' && regex_allowed()) {
			skip_regex();
			t.kind = T_REGEX;
		} else if (c == '=' && peek(1) == '>') {
			advance();
			advance();
			t.kind = T_PUNCT;
		} else if (c == '=' || c == '!' || c == '<' || c == '>' ||
		    c == '+' || c == '-' || c == '*' || c == '%' || c == '&' ||
		    c == '|' || c == '^' || c == '?' || c == '~') {
			// A run of operator characters is one token: only a
			// lone `=` assigns a name and `=>` is read above.
			advance();
			while (p_ < end_ &&
			    std::string_view("=!<>+-%&|^?~").find(*p_) !=
			        std::string_view::npos &&
			    !(*p_ == '=' && peek(1) == '>'))
				advance();
			t.kind = T_PUNCT;
		} else {
			advance();
			t.kind = T_PUNCT;
		}
		t.text =
		    std::string_view(begin, static_cast<size_t>(p_ - begin));
		t.end = here_;
		return t;
	}

	// ---- TypeScript's types ----

	enum type_context { ANNOTATION, ARROW_RETURN, PARAMETERS };

	void
	begin_type(type_context c)
	{
		type_ = type_state{};
		type_.active = true;
		type_.context = c;
	}

	// True when t starts a type: a `:` of an annotation, or the `<` of
	// type parameters.
	bool
	starts_type(const token &t)
	{
		if (t.kind != T_PUNCT)
			return false;
		if (t.is(":")) {
			uint32_t *ternary =
			    stack_.empty() ? &ternary_ : &stack_.back().ternary;
			bool optional = prev_.kind == T_PUNCT &&
			    prev_.text.find('?') != std::string_view::npos &&
			    prev_.end.line == t.start.line &&
			    prev_.end.column == t.start.column;
			if (*ternary > 0) {
				--*ternary;
				if (!optional)
					return false;
			}
			frame_kind k =
			    stack_.empty() ? BLOCK : stack_.back().kind;
			bool named = prev_.kind == T_IDENT || prev_.is("]") ||
			    prev_.is("}") || optional || prev_.is("!");
			if (paren_closed_ && prev_.is(")") &&
			    (closed_.head >= 0 || closed_.arrow >= 0)) {
				// A return type: of an arrow when a `=>` follows.
				begin_type(closed_.head >= 0 ? ANNOTATION
				                             : ARROW_RETURN);
				return true;
			}
			if (named && (k == PAREN || k == CLASS)) {
				begin_type(ANNOTATION);
				return true;
			}
			if (prev_.kind == T_IDENT &&
			    (prev2_.is("let") || prev2_.is("const") ||
			        prev2_.is("var"))) {
				begin_type(ANNOTATION);
				return true;
			}
			return false;
		}
		if (t.text[0] != '<' ||
		    t.text.find('=') != std::string_view::npos)
			return false;
		// After `function name`, a class member's name, or where an
		// expression starts (a generic arrow, an old-style assertion).
		bool params = false;
		if (prev_.kind == T_IDENT &&
		    (prev2_.is("function") ||
		        (prev2_.is("*") && prev3_.is("function")) ||
		        (class_pending_ && prev2_.is("class"))))
			params = true;
		else if (prev_.kind == T_IDENT && in_class() &&
		    !control_word(prev_.text) &&
		    (prev_.newline_before || prev2_.is("{") || prev2_.is(";") ||
		        prev2_.is("}") ||
		        (prev2_.kind == T_IDENT &&
		            member_modifier(prev2_.text))))
			params = true;
		else if (regex_allowed() && !prev_.is("<"))
			params = true;
		if (!params)
			return false;
		begin_type(PARAMETERS);
		type_.depth = count_of(t.text, '<');
		return true;
	}

	// Consumes t when it is part of the type being read; false at the
	// token after it, which the scan reads as ever.
	bool
	skip_type(const token &t)
	{
		type_state &y = type_;
		if (t.template_open) {
			y.active = false; // a template type: read as code
			return false;
		}
		if (y.depth > 0) {
			if (t.kind == T_PUNCT) {
				std::string_view s = t.text;
				if (y.context == PARAMETERS && s == ";") {
					// No list of type parameters.
					y.active = false;
					return false;
				}
				if (s == "(" || s == "[" || s == "{") {
					y.depth++;
				} else if (s == ")" || s == "]" || s == "}") {
					y.depth--;
				} else if (s != "=>") {
					y.depth += count_of(s, '<');
					size_t closing = count_of(s, '>');
					y.depth -= std::min(closing, y.depth);
				}
			}
			if (y.depth == 0) {
				y.operand = true;
				if (y.context == PARAMETERS)
					y.active = false;
			}
			return true;
		}
		if (!y.operand) {
			// Expecting a type.
			if (t.kind == T_IDENT) {
				y.operand = !type_prefix_word(t.text);
				return true;
			}
			if (t.kind == T_STR || t.kind == T_NUM) {
				y.operand = true;
				return true;
			}
			if (t.is("(") || t.is("[") || t.is("{") ||
			    (t.kind == T_PUNCT && t.text[0] == '<' &&
			        t.text.find('>') == std::string_view::npos)) {
				y.depth = t.text[0] == '<'
				    ? count_of(t.text, '<')
				    : 1;
				return true;
			}
			if (t.is("|") || t.is("&") || t.is("-"))
				return true;
			y.active = false;
			return false;
		}
		// After a type: what continues it.
		if (t.kind == T_PUNCT) {
			std::string_view s = t.text;
			if (s == "." || s == "|" || s == "&") {
				y.operand = false;
				return true;
			}
			if (s == "[") {
				y.depth = 1;
				return true;
			}
			if (s[0] == '<' &&
			    s.find('>') == std::string_view::npos) {
				y.depth = count_of(s, '<');
				return true;
			}
			if (s == "=>" && y.context != ARROW_RETURN) {
				y.operand = false;
				return true;
			}
			if (y.conditional > 0 && (s == "?" || s == ":")) {
				if (s == ":")
					y.conditional--;
				y.operand = false;
				return true;
			}
		} else if (t.kind == T_IDENT && !t.newline_before) {
			if (t.text == "is" || t.text == "extends" ||
			    t.text == "keyof") {
				if (t.text == "extends")
					y.conditional++;
				y.operand = false;
				return true;
			}
		}
		y.active = false;
		return false;
	}

	// ---- the structure ----

	int32_t
	current() const
	{
		return stack_.empty() ? -1 : stack_.back().fn;
	}

	void
	boundary(position at, int32_t fn)
	{
		if (!out_.boundaries.empty()) {
			js_function_boundary &last = out_.boundaries.back();
			position before{last.line, last.column};
			if (at < before)
				at = before;
			if (!(before < at)) {
				last.function = fn;
				return;
			}
			if (last.function == fn)
				return;
		} else if (fn == -1) {
			return;
		}
		out_.boundaries.push_back({at.line, at.column, fn});
	}

	// False when the nesting is too deep to go on.
	bool
	push(frame f, position at)
	{
		if (stack_.size() >= DEPTH_LIMIT) {
			too_deep_ = true;
			return false;
		}
		int32_t before = current();
		stack_.push_back(std::move(f));
		if (current() != before)
			boundary(at, current());
		return true;
	}

	void
	pop(position at)
	{
		int32_t before = current();
		stack_.pop_back();
		if (current() != before)
			boundary(at, current());
	}

	int32_t
	intern(const std::string &name)
	{
		if (name.empty() || name.size() > 2 * NAME_LIMIT + 8)
			return -1;
		auto it = index_.find(name);
		if (it != index_.end())
			return it->second;
		if (names_bytes_ + name.size() > names_limit_)
			return -1;
		names_bytes_ += name.size();
		auto n = static_cast<int32_t>(out_.names.size());
		out_.names.push_back(name);
		index_.emplace(name, n);
		return n;
	}

	bool
	in_class() const
	{
		return !stack_.empty() && stack_.back().kind == CLASS;
	}

	// The name an assignment or a property gives to the function or class
	// starting at token `at` (after one `async`), or none.
	std::string
	assigned_name(size_t at) const
	{
		if (assign_name_.empty())
			return "";
		if (at == assign_at_ ||
		    (at == assign_at_ + 1 && async_at_ == assign_at_))
			return assign_name_;
		return "";
	}

	// The member `key` of the class being read, as engines print it.
	std::string
	member(std::string_view key) const
	{
		const std::string &cls = stack_.back().name;
		if (key == "constructor")
			return cls.empty() ? "" : "new " + cls;
		return cls.empty() ? std::string(key)
		                   : cls + "." + std::string(key);
	}

	void
	open_paren(const token &t)
	{
		frame f{PAREN, current()};
		f.start = t.start;
		std::string head;
		if (prev_.kind == T_IDENT && prev_.text[0] != '#' &&
		    (prev2_.is("function") ||
		        (prev2_.is("*") && prev3_.is("function")))) {
			head = prev_.text; // function name(
		} else if (prev_.is("function") ||
		    (prev_.is("*") && prev2_.is("function"))) {
			// function ( — named by an assignment.
			head = assigned_name(
			    prev_.is("function") ? prev_.index : prev2_.index);
		} else if (prev_.kind == T_IDENT && in_class() &&
		    !prev2_.is(".")) {
			head = member(prev_.text);
		} else if (prev_.kind == T_IDENT && !control_word(prev_.text) &&
		    !stack_.empty() && stack_.back().kind == BLOCK &&
		    (prev2_.is("{") || prev2_.is(",") || prev2_.is("*") ||
		        prev2_.is("get") || prev2_.is("set") ||
		        prev2_.is("async"))) {
			head = "Object." + std::string(prev_.text); // { key(
		}
		f.head = intern(head);
		size_t start = prev_.is("async") ? prev_.index : t.index;
		f.arrow = intern(assigned_name(start));
		if (prev_.is("async"))
			f.start = prev_.start;
		push(std::move(f), t.start);
	}

	// After `=>`: a body in braces, or an expression up to the end of
	// what holds it.
	void
	arrow_body(int32_t name, position start)
	{
		pending_arrow_ = true;
		pending_name_ = name;
		pending_start_ = start;
	}

	// The end of an arrow function's expression body before token t.
	bool
	ends_arrow_body(const token &t) const
	{
		if (t.is(",") || t.is(";") || t.is(")") || t.is("]") ||
		    t.is("}"))
			return true;
		if (!t.newline_before || !stack_.back().body_seen)
			return false;
		bool prev_ends = prev_.kind == T_NUM || prev_.kind == T_STR ||
		    prev_.kind == T_REGEX ||
		    (prev_.kind == T_IDENT && !operator_word(prev_.text)) ||
		    prev_.is(")") || prev_.is("]") || prev_.is("}");
		bool t_starts = (t.kind == T_IDENT && !operator_word(t.text)) ||
		    t.kind == T_NUM;
		return prev_ends && t_starts;
	}

	void
	note_assignment(const token &t)
	{
		if (t.is("=") && chain_end_ == prev_.index && !chain_.empty() &&
		    prev_.kind == T_IDENT) {
			assign_name_ = in_class() ? member(chain_) : chain_;
			if (assign_name_.rfind("new ", 0) == 0)
				assign_name_.clear();
			assign_at_ = t.index + 1;
		} else if (t.is(":") && prev_.kind == T_IDENT &&
		    prev_.text[0] != '#' && !stack_.empty() &&
		    stack_.back().kind == BLOCK &&
		    (prev2_.is("{") || prev2_.is(","))) {
			assign_name_ = "Object." + std::string(prev_.text);
			assign_at_ = t.index + 1;
		}
	}

	// A `?` waits for the `:` of its conditional expression, unless it
	// is one of `?.` (followed by a `.` at once), `??` or `??=`.
	void
	note_ternary(const token &t)
	{
		uint32_t &ternary =
		    stack_.empty() ? ternary_ : stack_.back().ternary;
		if (t.is(".") && prev_.kind == T_PUNCT &&
		    prev_.text.back() == '?' &&
		    prev_.end.line == t.start.line &&
		    prev_.end.column == t.start.column) {
			if (ternary > 0)
				ternary--;
			return;
		}
		if (t.text.find('?') != std::string_view::npos &&
		    t.text.find("??") == std::string_view::npos &&
		    ternary < UINT32_MAX)
			ternary++;
	}

	void
	note_chain(const token &t)
	{
		if (t.kind != T_IDENT) {
			if (!t.is("."))
				chain_.clear();
			return;
		}
		if (prev_.is(".") && !chain_.empty() &&
		    chain_end_ + 2 == t.index &&
		    chain_.size() + t.text.size() < NAME_LIMIT) {
			chain_ += ".";
			chain_ += t.text;
		} else if (prev_.is(".") || t.text.size() >= NAME_LIMIT) {
			chain_.clear();
			return;
		} else {
			chain_ = t.text;
		}
		chain_end_ = t.index;
	}

	// One token; false ends the scan.
	bool
	step(const token &t)
	{
		while (!stack_.empty() && stack_.back().kind == ARROW &&
		    ends_arrow_body(t))
			pop(t.start);
		if (!stack_.empty() && stack_.back().kind == ARROW)
			stack_.back().body_seen = true;

		bool after_paren = paren_closed_;
		paren_closed_ = false;
		if (pending_arrow_) {
			pending_arrow_ = false;
			int32_t fn =
			    pending_name_ >= 0 ? pending_name_ : current();
			if (t.is("{"))
				return push(
				    {pending_name_ >= 0 ? FUNCTION : BLOCK, fn},
				    pending_start_);
			if (!push({ARROW, fn}, pending_start_))
				return false;
			stack_.back().body_seen = true;
		}

		if (t.kind == T_IDENT) {
			if (t.text == "async")
				async_at_ = t.index;
			if (t.text == "class" && !prev_.is(".")) {
				class_pending_ = true;
				class_depth_ = stack_.size();
				class_name_ = assigned_name(t.index);
			} else if (class_pending_ && prev_.is("class") &&
			    t.text != "extends" && t.text.size() < NAME_LIMIT) {
				class_name_ = t.text;
			}
			note_chain(t);
			return true;
		}
		if (t.kind == T_PUNCT)
			note_ternary(t);
		if (t.kind == T_PUNCT)
			note_assignment(t);
		note_chain(t);
		if (t.template_open)
			return push({TEMPLATE, current()}, t.end);
		if (t.kind != T_PUNCT)
			return true;

		const std::string_view s = t.text;
		if (s == "(") {
			open_paren(t);
			return !too_deep_;
		}
		if (s == "[")
			return push({BRACKET, current()}, t.start);
		if (s == "=>") {
			if (after_paren) {
				arrow_body(closed_.arrow, closed_.start);
			} else if (prev_.kind == T_IDENT) {
				size_t start = prev_.index;
				position at = prev_.start;
				if (prev2_.is("async") &&
				    prev2_.index + 1 == start) {
					at = prev2_.start;
				}
				arrow_body(intern(assigned_name(start)), at);
			}
			return true;
		}
		if (s == "{") {
			if (after_paren && closed_.head >= 0)
				return push(
				    {FUNCTION, closed_.head}, closed_.start);
			if (class_pending_ && stack_.size() == class_depth_) {
				class_pending_ = false;
				frame f{CLASS, current()};
				f.name = class_name_;
				return push(std::move(f), t.start);
			}
			return push({BLOCK, current()}, t.start);
		}
		if (s == ")" || s == "]") {
			frame_kind k = s == ")" ? PAREN : BRACKET;
			if (stack_.empty() || stack_.back().kind != k)
				return true; // unbalanced: ignored
			if (k == PAREN) {
				closed_ = stack_.back();
				paren_closed_ = true;
			}
			pop(t.end);
			return true;
		}
		if (s == "}") {
			if (stack_.empty())
				return true;
			frame_kind k = stack_.back().kind;
			if (k == TEMPLATE) {
				pop(t.end);
				if (skip_template_text())
					return push(
					    {TEMPLATE, current()}, here_);
				return true;
			}
			if (k == BLOCK || k == FUNCTION || k == CLASS)
				pop(t.end);
			return true;
		}
		if (s == ";" && class_pending_ && stack_.size() == class_depth_)
			class_pending_ = false;
		return true;
	}

	struct type_state {
		bool active = false;
		type_context context = ANNOTATION;
		size_t depth = 0;         // open brackets inside the type
		bool operand = false;     // a type was read: what follows
		uint32_t conditional = 0; // `extends` without their `:`
	};
	type_state type_;
	uint32_t ternary_ = 0; // outside any bracket

	const char *p_;
	const char *end_;
	position here_;
	unsigned char last_ = 0;
	size_t count_ = 0;
	token prev_, prev2_, prev3_;
	std::vector<frame> stack_;
	bool too_deep_ = false;

	// The parenthesis just closed, for a `{` or `=>` right after it.
	bool paren_closed_ = false;
	frame closed_{PAREN, -1};
	// An arrow whose body starts with the next token.
	bool pending_arrow_ = false;
	int32_t pending_name_ = -1;
	position pending_start_;

	// The dotted identifiers ending at token chain_end_, and the name the
	// last assignment or property gives to what starts at assign_at_.
	std::string chain_;
	size_t chain_end_ = SIZE_MAX;
	std::string assign_name_;
	size_t assign_at_ = SIZE_MAX;
	size_t async_at_ = SIZE_MAX;

	bool class_pending_ = false;
	size_t class_depth_ = 0;
	std::string class_name_;

	js_function_map out_;
	std::unordered_map<std::string, int32_t> index_;
	size_t names_limit_;
	size_t names_bytes_ = 0;
};

} // namespace

js_function_map
js_functions_scan(const char *text, size_t size)
{
	return scanner(text, size).run();
}

int32_t
js_functions_at(const js_function_map &map, uint64_t line, uint64_t column)
{
	auto after = std::upper_bound(map.boundaries.begin(),
	    map.boundaries.end(), position{line, column},
	    [](const position &p, const js_function_boundary &b) {
		    return p < position{b.line, b.column};
	    });
	return after == map.boundaries.begin() ? -1 : (after - 1)->function;
}
