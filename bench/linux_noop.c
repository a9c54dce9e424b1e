/* A program that does nothing: the plain side of the Linux no-op row. */
int main(void)
{
    return 0;
}
