// The least a program can be: start and end. What any program pays to exist.
int main(void) { return 0; }
