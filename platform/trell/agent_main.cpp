// The agent program of the communication tree.
extern "C" int trell_agent_main(int argc, char **argv);
int main(int argc, char **argv) { return trell_agent_main(argc, argv); }
