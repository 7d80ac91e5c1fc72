"""
Prompt store: named prompt texts from the _umbrast directory beside this module.
"""



def get_prompt(name: object) -> object:
    """
    Return the text of <name>.txt in the prompt directory, cached for the life of the process.
    """
