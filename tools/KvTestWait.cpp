// The wait tool that KvTaskRunner starts after a successful run with an instance name.
// The runner relies only on it ending by itself; it ignores the exit code and the output.
int main() { return 0; }
