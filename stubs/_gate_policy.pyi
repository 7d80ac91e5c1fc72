"""What a design may ask yosys or Icarus to do with the file system."""



def check_text(text: object | None, bundle_dir: object | None) -> object:
    """
    None when the design text may reach a tool, else the refusal naming the construct and line.
    """

def check_file(path: object | None, bundle_dir: object | None) -> object:
    """
    The same for a design file (and the files it includes); an unreadable file is refused.
    """

__all__: tuple = ('check_text', 'check_file')
