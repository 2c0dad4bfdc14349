// Linked with the whole of one layer's library and nothing above it: the
// program only has to link, never to run.
int main()
{
    return 0;
}
