// Placeholder fake of outside programs; replaced by the scenario-driven fake.
int main() { return 0; }
