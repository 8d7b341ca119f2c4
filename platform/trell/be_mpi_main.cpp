// The back-end program of one task.
extern "C" int trell_backend_main(int argc, char **argv);
int main(int argc, char **argv) { return trell_backend_main(argc, argv); }
