#!/usr/bin/env python3
"""Writes a generated C++ program whose debug information is large, for the
symdump benchmark: gen_source.py DIR [--units N] [--classes C] [--methods M].

Every unit includes a few standard headers (their types are most of a real
program's .debug_info) and defines, in nested namespaces, classes with
member functions defined out of line, a class template used with several
types, functions in an anonymous namespace, lambdas, overloaded operators
and extern "C" functions. main.cc calls one function of every unit. The
output is the same for the same arguments."""
import argparse
import os

HEADERS = ["<algorithm>", "<cstdint>", "<functional>", "<map>", "<memory>", "<string>",
           "<unordered_map>", "<vector>"]
TYPES = ["int", "long", "double", "std::string", "std::vector<int>"]


def unit(k, classes, methods):
    out = []
    w = out.append
    for h in HEADERS:
        w(f"#include {h}")
    w("")
    w(f"namespace ravbench {{\nnamespace area{k % 7} {{\nnamespace u{k} {{")
    w("namespace {")
    for j in range(methods):
        w(f"__attribute__((noinline)) int helper_{j}(int x) {{ return x * {j + 3} ^ (x >> 2); }}")
    w("}  // namespace")
    w("")
    w("template <typename T>")
    w(f"class Box {{\n public:\n  explicit Box(T v) : v_(v) {{}}")
    w("  const T &get() const { return v_; }")
    w("  void put(const T &v) { v_ = v; history_.push_back(v); }")
    w("  size_t depth() const { return history_.size(); }")
    w(" private:\n  T v_;\n  std::vector<T> history_;\n};")
    w("")
    for c in range(classes):
        w(f"class Widget{c} {{\n public:")
        w(f"  Widget{c}();")
        w(f"  virtual ~Widget{c}();")
        for m in range(methods):
            w(f"  int method_{m}(int a, const std::string &s);")
        w(f"  static long count(const std::vector<int> &v);")
        w(f"  bool operator<(const Widget{c} &o) const;")
        w(f"  struct Inner {{\n    int run(int x) const;\n    std::map<std::string, long> seen;\n  }};")
        w(f" private:\n  std::vector<int> data_;\n  std::map<std::string, int> index_;")
        w(f"  std::unordered_map<long, std::string> names_;\n  Inner inner_;")
        w(f"  std::unique_ptr<Box<double>> box_;\n}};")
        w("")
        w(f"Widget{c}::Widget{c}() : box_(new Box<double>({c}.5)) {{ data_.push_back({c}); }}")
        w(f"Widget{c}::~Widget{c}() = default;")
        for m in range(methods):
            h = (c + m) % methods
            w(f"int Widget{c}::method_{m}(int a, const std::string &s) {{")
            w(f"  auto f = [&](int x) {{ return x + int(s.size()) + data_.size(); }};")
            w(f"  index_[s] += a;")
            w(f"  if (a > {m * 7 + 1}) data_.push_back(helper_{h}(a));")
            w(f"  return f(a) + inner_.run(a) + index_[s];")
            w("}")
        w(f"long Widget{c}::count(const std::vector<int> &v) {{")
        w(f"  return std::count_if(v.begin(), v.end(), [](int x) {{ return x % {c + 2} == 0; }});")
        w("}")
        w(f"bool Widget{c}::operator<(const Widget{c} &o) const {{ return data_.size() < o.data_.size(); }}")
        w(f"int Widget{c}::Inner::run(int x) const {{")
        w(f"  auto it = seen.find(std::to_string(x));")
        w(f"  return it == seen.end() ? x : int(it->second);")
        w("}")
        w("")
    w("long use_boxes(int n) {")
    w("  long total = 0;")
    for i, t in enumerate(TYPES):
        w(f"  {{ Box<{t}> b{{{t}()}}; b.put({t}()); total += long(b.depth()) + n; }}")
    w("  return total;")
    w("}")
    w("")
    w("long run(int n) {")
    w("  long total = use_boxes(n);")
    for c in range(classes):
        w(f"  {{ Widget{c} w; total += w.method_{c % methods}(n, \"x{c}\"); total += Widget{c}::count({{n, {c}}}); }}")
    w("  return total;")
    w("}")
    w(f"}}  // namespace u{k}\n}}  // namespace area{k % 7}\n}}  // namespace ravbench")
    w("")
    for j in range(3):
        w(f'extern "C" int ravbench_c_{k}_{j}(int x) {{ return x * {j + 1} + {k}; }}')
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--units", type=int, default=96)
    ap.add_argument("--classes", type=int, default=30)
    ap.add_argument("--methods", type=int, default=16)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    for k in range(a.units):
        with open(os.path.join(a.dir, f"unit{k}.cc"), "w") as f:
            f.write(unit(k, a.classes, a.methods))
    with open(os.path.join(a.dir, "main.cc"), "w") as f:
        for k in range(a.units):
            f.write(f"namespace ravbench {{ namespace area{k % 7} {{ namespace u{k} {{ long run(int n); }} }} }}\n")
        f.write("int main(int argc, char **) {\n  long total = 0;\n")
        for k in range(a.units):
            f.write(f"  total += ravbench::area{k % 7}::u{k}::run(argc);\n")
        f.write("  return int(total & 1);\n}\n")


if __name__ == "__main__":
    main()
