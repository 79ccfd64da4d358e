// Entry point: parses the command line and runs exactly one mode.
int main() { return 0; }
