// Start-up of the agent.
int main() { return 0; }
