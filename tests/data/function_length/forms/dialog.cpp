// Read by the function length check with a limit of 6 lines; never built.
// clang-format off
namespace {

// Six lines with preprocessor lines inside: at the limit.
int Six(int a) {
  int b = a;
#if 1
  b += 1;
#endif
}

}  // namespace

// An access label at the left edge starts no function.
class SPanel {
public:
  void Build(int a, int b);
};

// Seven lines: a signature on two lines and a lambda.
void SPanel::Build(int a,
                   int b) {
  a += b;
  auto f = [&] {
    a += 1;
  };
}
