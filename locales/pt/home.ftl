welcome-home = Bem-vindo à página inicial!
