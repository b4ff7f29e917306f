welcome-home = Добро пожаловать!
