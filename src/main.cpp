// Halvik entry point. The node context arrives with the start-up work.
int main() { return 0; }
