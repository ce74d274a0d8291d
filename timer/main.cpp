// PLACEHOLDER until the timer lands.
int main() { return 0; }
