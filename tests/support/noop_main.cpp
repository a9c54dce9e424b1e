// A plain program that does nothing: the start storm's target that is not ours.
int main()
{
    return 0;
}
