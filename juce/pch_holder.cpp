// The program whose compilation makes the GUI tests' precompiled JUCE headers; it does nothing.
int main() { return 0; }
