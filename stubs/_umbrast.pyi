"""
Prompt store: named prompt texts from the _umbrast directory beside this module.
"""



def get_prompt(name: str) -> str:
    """
    Return the text of <name>.txt in the prompt directory, cached for the life of the process.
    """
